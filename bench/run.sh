#!/usr/bin/env bash
# Throughput benchmark: vtl against curl and aria2c, all served by a local
# nginx on 127.0.0.1. Results go to bench/out/results.md (and results.json).
# Every scenario runs once into a tmpfs folder (the engine) and once into a
# folder on the disk (what users see).
#
#   bench/run.sh                       # everything, 3 runs per tool
#   bench/run.sh --runs 1              # quicker
#   bench/run.sh --only latency,queue  # some scenarios only (unthrottled,
#                                      # latency, capped, capped32, limited, queue,
#                                      # sequential: capped, vtl front to back
#                                      # against the usual order)
#   bench/run.sh --folders tmpfs       # one folder only
#   bench/run.sh --no-build            # reuse build-bench as it is
#
# The list's scale (10,000 downloads through the API) is bench/scale.sh.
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

# Tools, installed only when missing.
need=()
command -v nginx >/dev/null 2>&1 || [[ -x /usr/sbin/nginx ]] || need+=(nginx-light)
# A delay before every answer, and a cap per TCP connection.
[[ -e /usr/lib/nginx/modules/ngx_http_echo_module.so ]] || need+=(libnginx-mod-http-echo)
[[ -e /usr/lib/nginx/modules/ngx_stream_module.so ]] || need+=(libnginx-mod-stream)
command -v aria2c >/dev/null 2>&1 || need+=(aria2)
command -v curl >/dev/null 2>&1 || need+=(curl)
[[ -x /usr/bin/time ]] || need+=(time)
command -v openssl >/dev/null 2>&1 || need+=(openssl)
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

# Only local traffic: keep any proxy out of the way of every tool.
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY

exec python3 "$here/bench.py" --vtl "$build/vtl" --out "$here/out" "${args[@]}"
