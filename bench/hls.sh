#!/usr/bin/env bash
# Stream benchmark: vtl against ffmpeg (-c copy) and yt-dlp (-N 8) on one
# 1,000-piece HLS stream of about 1 GiB and one 500-piece DASH stream from a
# local nginx on 127.0.0.1, unthrottled and with a per-connection rate cap,
# and the time until the first second of a DASH download plays from vtl's
# stream address. Results go to bench/out/hls-results.md (and .json).
#
#   bench/hls.sh                 # 3 runs per tool
#   bench/hls.sh --runs 1
#   bench/hls.sh --only 3,4,5    # DASH only (1, 2: HLS)
#   bench/hls.sh --no-build      # reuse build-bench as it is
#   bench/hls.sh --vtl-base OLD/vtl --tools vtl,vtl-base   # this build against another, interleaved
#
# Not part of the test suites; needs root (or sudo) only to install tools.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/.." && pwd)"
build="$root/build-bench"

build_it=1
args=()
for a in "$@"; do
  if [[ "$a" == "--no-build" ]]; then build_it=0; else args+=("$a"); fi
done

need=()
command -v nginx >/dev/null 2>&1 || [[ -x /usr/sbin/nginx ]] || need+=(nginx-light)
command -v ffmpeg >/dev/null 2>&1 || need+=(ffmpeg)
command -v yt-dlp >/dev/null 2>&1 || need+=(yt-dlp)
[[ -x /usr/bin/time ]] || need+=(time)
command -v python3 >/dev/null 2>&1 || need+=(python3)
if ((${#need[@]})); then
  sudo_cmd=()
  [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
  echo "installing: ${need[*]}"
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get install -y "${need[@]}" >/dev/null 2>&1 ||
    { "${sudo_cmd[@]}" apt-get update >/dev/null && "${sudo_cmd[@]}" apt-get install -y "${need[@]}"; }
fi

if ((build_it)); then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVTL_TESTS=OFF >/dev/null
  ninja -j4 -C "$build" vtl
fi
[[ -x "$build/vtl" ]] || { echo "no vtl binary in $build" >&2; exit 1; }

unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY

exec python3 "$here/hls_bench.py" --vtl "$build/vtl" --out "$here/out" "${args[@]}"
