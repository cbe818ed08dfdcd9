#!/usr/bin/env bash
# Torrent benchmark: vtl against aria2c and transmission-cli on a local
# swarm of 4 seeders (tests/support/swarm.py). Results go to
# bench/out/torrent-results.md (and .json).
#
#   bench/torrent.sh                     # 256 MiB, 3 runs
#   bench/torrent.sh --runs 1 --size-mib 64
#   bench/torrent.sh --no-build          # reuse build-bench as it is
#   bench/torrent.sh --vtl build/vtl     # another vtl binary
#
# Not part of the test suites; needs root (or sudo) only to install tools.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/.." && pwd)"
build="$root/build-bench"

build_it=1
vtl=""
args=()
while (($#)); do
  case "$1" in
    --no-build) build_it=0 ;;
    --vtl) vtl="$2"; build_it=0; shift ;;
    *) args+=("$1") ;;
  esac
  shift
done

need=()
command -v aria2c >/dev/null 2>&1 || need+=(aria2)
command -v transmission-cli >/dev/null 2>&1 || need+=(transmission-cli)
/usr/bin/python3 -c 'import libtorrent' 2>/dev/null || need+=(python3-libtorrent)
[[ -x /usr/bin/time ]] || need+=(time)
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
[[ -n "$vtl" ]] || vtl="$build/vtl"
[[ -x "$vtl" ]] || { echo "no vtl binary at $vtl" >&2; exit 1; }

unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY

vtl="$(cd "$(dirname "$vtl")" && pwd)/$(basename "$vtl")"
# A private network namespace whose loopback also holds 10.9.0.x: the
# seeders and the tracker take those (transmission-cli never dials a peer on
# 127.x), and nothing of it reaches beyond this machine. As root (or
# through sudo).
sudo_cmd=()
[[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
exec "${sudo_cmd[@]}" unshare -n sh -c '
  ip link set lo up &&
  for i in 1 2 3 4 5 6 7 8 9; do ip addr add 10.9.0.$i/32 dev lo || exit 1; done &&
  exec python3 "$0" "$@"' "$here/torrent_bench.py" --vtl "$vtl" --out "$here/out" --net 10.9.0 "${args[@]}"
