#!/usr/bin/env bash
# The download list at scale (10,000 downloads, 1,000 of one name): memory,
# adds and polls, once inside the process (the server's handler, no socket)
# and once through the local API over the socket.
#
#   bench/scale.sh [--downloads N] [--same M] [--polls P] [--no-build]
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
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVTL_TESTS=OFF >/dev/null
  ninja -j4 -C "$build" vtl vtl_scale_bench
fi
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY

echo "inside the process (the handler's own time):"
"$build/vtl_scale_bench" "${args[@]}"
echo
python3 "$here/scale.py" --vtl "$build/vtl" "${args[@]}"
