#!/usr/bin/env bash
# Local API server benchmark: idle CPU with many kept-alive connections, and
# the time of 1,000 connect-and-ping rounds in a row. Everything on 127.0.0.1.
#
#   bench/api_load.sh                  # 500 connections, 30 s idle windows, 3 runs
#   bench/api_load.sh --idle-seconds 10 --runs 1
#   bench/api_load.sh --no-build       # reuse build-bench as it is
#
# Not part of the test suites.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/.." && pwd)"
build="$root/build-bench"

build_it=1
args=()
for a in "$@"; do
  if [[ "$a" == "--no-build" ]]; then build_it=0; else args+=("$a"); fi
done

if ((build_it)); then
  "$root/scripts/deps.sh"
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVTL_TESTS=OFF >/dev/null
  ninja -j3 -C "$build" vtl
fi
[[ -x "$build/vtl" ]] || { echo "no vtl binary in $build" >&2; exit 1; }

unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY
exec python3 "$here/api_load.py" --vtl "$build/vtl" "${args[@]}"
