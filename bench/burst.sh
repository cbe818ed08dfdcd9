#!/usr/bin/env bash
# Burst benchmark: a thousand downloads started at once from a local nginx on
# 127.0.0.1; the threads, open files and memory vtl holds while they run and
# once they are over. Results go to bench/out/burst-results.md (and .json).
#
#   bench/burst.sh               # builds build-bench first
#   bench/burst.sh --no-build    # reuse build-bench as it is
#
# Not part of the test suites; needs root (or sudo) only to install nginx.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/.." && pwd)"
build="$root/build-bench"

build_it=1
for a in "$@"; do
  [[ "$a" == "--no-build" ]] && build_it=0
done

if ! command -v nginx >/dev/null 2>&1 && [[ ! -x /usr/sbin/nginx ]]; then
  sudo_cmd=()
  [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get install -y nginx-light >/dev/null 2>&1 ||
    { "${sudo_cmd[@]}" apt-get update >/dev/null && "${sudo_cmd[@]}" apt-get install -y nginx-light; }
fi

if ((build_it)); then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVTL_TESTS=OFF >/dev/null
  ninja -j3 -C "$build" vtl
fi
[[ -x "$build/vtl" ]] || { echo "no vtl binary in $build" >&2; exit 1; }

unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY
exec python3 "$here/burst.py" --vtl "$build/vtl" --out "$here/out"
