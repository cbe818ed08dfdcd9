#!/usr/bin/env bash
# Builds the program (optimised) and starts it. Extra arguments go to vtl.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
scripts/fonts.sh
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DVTL_TESTS=OFF >/dev/null
ninja -C build-release vtl
exec build-release/vtl "$@"
