#!/usr/bin/env bash
# Builds and runs every test: the suites under AddressSanitizer and
# UndefinedBehaviorSanitizer, then the concurrency suite under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh test
scripts/fonts.sh

jobs=$(nproc)
export ASAN_OPTIONS="detect_leaks=0:abort_on_error=0:strict_string_checks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"

# No file includes a folder above its own layer.
python3 scripts/check-layers.py

# Web interface modules (store, dictionaries, formatting) and the browser
# extension's own rules under node's own runner.
node --test tests/web/ tests/extension/

cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVTL_SANITIZE=address >/dev/null
ninja -C build-asan
(cd build-asan && ctest -j"$jobs" --output-on-failure --timeout 300)

# The web interface in Chromium against the real program (playwright-core).
tests/browser/run.sh "$PWD/build-asan/vtl"

cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVTL_SANITIZE=thread >/dev/null
# Only what the concurrency suite needs (the manager and the engine).
ninja -C build-tsan vtl_concurrency
(cd build-tsan && ctest -j"$jobs" --output-on-failure --timeout 300 -L concurrency)
