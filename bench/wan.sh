#!/usr/bin/env bash
# Emulated-link benchmark: vtl against curl, aria2c and axel over a shaped
# link (round-trip time, rate, loss) to an nginx in a network namespace, with
# HTTP, HTTPS, HTTP/2 and a per-connection cap. Results go to
# bench/out/wan-results.md (and wan-results.json).
#
#   bench/wan.sh                          # every scenario, 3 runs per tool
#   bench/wan.sh --runs 1
#   bench/wan.sh --only rtt100,https      # some scenarios (see --help)
#   bench/wan.sh --tools vtl,aria2c       # some tools
#   bench/wan.sh --no-build               # reuse build-bench as it is
#   bench/wan.sh --vtl /path/to/vtl       # another build, not rebuilt
#   bench/wan.sh --vtl-base OLD/vtl       # an earlier build beside it ("vtl base"), run by run
#   bench/wan.sh --cc bbr                 # the server's congestion control (default cubic)
#   bench/wan.sh --help                   # every option of the harness
#
# The link: this kernel may lack netem, so the shaping is done in user space.
# A hub (vde_switch) owns the host's tap device; wirefilter joins the hub to a
# second tap device, which is moved into the namespace, and adds the round
# trip's delay, the rate and a bounded queue on the way to the host. Loss is
# dropped by nftables at the ingress of each tap, where it is counted. The
# server's congestion control is set on its route (default cubic). Each link
# setting is checked with curl before it is used (round trip by small
# requests, rate by a timed transfer, loss by the counters); the run stops if
# the link does not do what was set.
#
# Needs root (namespaces, tap devices); installs missing tools with apt-get.
# Everything it starts is stopped and removed on exit, Ctrl-C or SIGTERM.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/.." && pwd)"
build="$root/build-bench"

build_it=1
vtl_bin=""
base_bin=""
cc=cubic
args=()
while (($#)); do
  case "$1" in
    --no-build) build_it=0 ;;
    --vtl) vtl_bin="${2:?--vtl needs a path}"; build_it=0; shift ;;
    --vtl=*) vtl_bin="${1#--vtl=}"; build_it=0 ;;
    --vtl-base) base_bin="${2:?--vtl-base needs a path}"; shift ;;
    --vtl-base=*) base_bin="${1#--vtl-base=}" ;;
    --cc) cc="${2:?--cc needs a name}"; shift ;;
    --cc=*) cc="${1#--cc=}" ;;
    -h|--help) exec python3 "$here/wan_bench.py" --help ;;
    *) args+=("$1") ;;
  esac
  shift
done

if [[ $(id -u) -ne 0 ]]; then
  echo "bench/wan.sh needs root (network namespace, tap devices): sudo bench/wan.sh ..." >&2
  exit 1
fi

# Tools, installed only when missing.
need=()
command -v nginx >/dev/null 2>&1 || [[ -x /usr/sbin/nginx ]] || need+=(nginx-light)
[[ -e /usr/lib/nginx/modules/ngx_stream_module.so ]] || need+=(libnginx-mod-stream)
command -v vde_switch >/dev/null 2>&1 || need+=(vde-switch)
command -v wirefilter >/dev/null 2>&1 || need+=(vde-wirefilter)
command -v nft >/dev/null 2>&1 || need+=(nftables)
command -v ss >/dev/null 2>&1 || need+=(iproute2)
command -v flock >/dev/null 2>&1 || need+=(util-linux)
command -v aria2c >/dev/null 2>&1 || need+=(aria2)
command -v axel >/dev/null 2>&1 || need+=(axel)
command -v curl >/dev/null 2>&1 || need+=(curl)
[[ -x /usr/bin/time ]] || need+=(time)
command -v openssl >/dev/null 2>&1 || need+=(openssl)
command -v python3 >/dev/null 2>&1 || need+=(python3)
if ((${#need[@]})); then
  echo "installing: ${need[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get install -y "${need[@]}" >/dev/null 2>&1 ||
    { apt-get update >/dev/null && apt-get install -y "${need[@]}"; }
fi

if [[ -z "$vtl_bin" ]]; then
  vtl_bin="$build/vtl"
  if ((build_it)); then
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVTL_TESTS=OFF >/dev/null
    ninja -j4 -C "$build" vtl
  fi
fi
[[ -x "$vtl_bin" ]] || { echo "no vtl binary at $vtl_bin" >&2; exit 1; }
vtl_bin="$(cd "$(dirname "$vtl_bin")" && pwd)/$(basename "$vtl_bin")"
if [[ -n "$base_bin" ]]; then
  [[ -x "$base_bin" ]] || { echo "no vtl binary at $base_bin" >&2; exit 1; }
  base_bin="$(cd "$(dirname "$base_bin")" && pwd)/$(basename "$base_bin")"
  args+=(--vtl-base "$base_bin")
fi
if ! grep -qw -- "$cc" /proc/sys/net/ipv4/tcp_available_congestion_control; then
  echo "congestion control $cc is not available here (available: $(cat /proc/sys/net/ipv4/tcp_available_congestion_control))" >&2
  exit 1
fi

# ------------------------------------------------------------------ the link
ns=vtlwan                 # the server's namespace
host_if=vtlwan0           # tap on the host, owned by the hub
ns_if=vtlwan1             # tap moved into the namespace, owned by wirefilter
host_ip=10.250.34.1
ns_ip=10.250.34.2
host_mac=02:76:74:6c:00:01
ns_mac=02:76:74:6c:00:02
state=/run/vtl-wan        # pid files and sockets; fixed, so a killed run can be cleaned up by the next

# One run at a time on this machine: the names above are fixed. Only this
# shell holds the lock (every command it starts gets 9>&-), so a run killed
# with SIGKILL frees it and the next run clears what it left.
mkdir -p /run/lock
exec 9>/run/lock/vtl-wan.lock
flock -n 9 || { echo "another bench/wan.sh is running on this machine" >&2; exit 1; }

pid_of() {  # the pid in a pid file, if that process still runs and is the program named
  local f="$1" what="$2" p
  [[ -s "$f" ]] || return 1
  p="$(tr -dc 0-9 <"$f")"
  [[ -n "$p" ]] && kill -0 "$p" 2>/dev/null || return 1
  tr '\0' ' ' <"/proc/$p/cmdline" 2>/dev/null | grep -q -- "$what" || return 1
  echo "$p"
}

stop_pid() {  # TERM, then KILL after 5 s
  local p="$1" i
  kill -TERM "$p" 2>/dev/null || return 0
  for ((i = 0; i < 50; i++)); do
    kill -0 "$p" 2>/dev/null || return 0
    sleep 0.1
  done
  kill -KILL "$p" 2>/dev/null || true
}

teardown() {
  local p i
  # The harness (this run's, or one a killed run left) stops vtl and nginx
  # itself on SIGTERM.
  if p="$(pid_of "$state/harness.pid" wan_bench.py)"; then
    kill -TERM "$p" 2>/dev/null || true
    for ((i = 0; i < 150; i++)); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$p" 2>/dev/null || true
  fi
  if ip netns list 2>/dev/null | grep -qw "^$ns"; then
    # Whatever still runs in the namespace (nginx) was started by this script.
    for p in $(ip netns pids "$ns" 2>/dev/null); do stop_pid "$p"; done
  fi
  if p="$(pid_of "$state/wirefilter.pid" wirefilter)"; then stop_pid "$p"; fi
  if p="$(pid_of "$state/switch.pid" vde_switch)"; then stop_pid "$p"; fi
  ip netns del "$ns" 2>/dev/null || true
  nft delete table netdev vtlwan 2>/dev/null || true  # the loss on the host's tap
  ip link del "$host_if" 2>/dev/null || true
  ip link del "$ns_if" 2>/dev/null || true
  rm -rf "$state"
}

on_exit() {
  local rc=$?
  trap - EXIT INT TERM HUP
  teardown
  exit "$rc"
}

# Leftovers of a run that was killed before it could clean up.
teardown
for n in "$host_if" "$ns_if"; do
  if ip link show "$n" >/dev/null 2>&1; then
    echo "network device $n exists and is not this script's: remove it first" >&2
    exit 1
  fi
done
if ip route show | grep -q "^10\.250\.34\."; then
  echo "10.250.34.0/30 is already routed on this machine" >&2
  exit 1
fi

trap on_exit EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

wait_link() {  # until the device exists (the tools create it as they start)
  local i
  for ((i = 0; i < 50; i++)); do
    ip link show "$1" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  echo "$1 did not appear" >&2
  return 1
}

mkdir -p "$state"
vde_switch --hub --tap "$host_if" -s "$state/switch" -M "$state/switch.mgmt" -d -p "$state/switch.pid" 9>&-
wait_link "$host_if"
# Straight from the hub to the tap: no dpipe in between.
wirefilter -v "$state/switch:tap://$ns_if" -M "$state/wirefilter.mgmt" --daemon --pidfile "$state/wirefilter.pid" 9>&-
wait_link "$ns_if"
# The emulator must keep up under load from other work on the machine.
for f in switch wirefilter; do
  p="$(pid_of "$state/$f.pid" "$f")" || { echo "$f did not start" >&2; exit 1; }
  renice -n -10 -p "$p" >/dev/null
done

ip netns add "$ns"
ip link set "$ns_if" netns "$ns"
ip -n "$ns" link set lo up
# Fixed addresses and neighbours: no ARP or IPv6 chatter on the link. A long
# transmit queue on each tap: bursts wait for the emulator instead of being
# dropped before it sees them.
sysctl -qw "net.ipv6.conf.$host_if.disable_ipv6=1"
ip netns exec "$ns" sysctl -qw "net.ipv6.conf.$ns_if.disable_ipv6=1"
ip link set "$host_if" address "$host_mac" txqueuelen 20000
ip -n "$ns" link set "$ns_if" address "$ns_mac" txqueuelen 20000
ip addr add "$host_ip/30" dev "$host_if"
ip -n "$ns" addr add "$ns_ip/30" dev "$ns_if"
ip link set "$host_if" up
ip -n "$ns" link set "$ns_if" up
# The server's congestion control, set on its route: a namespace may only
# default to what the host allows, a route may name any available one.
ip -n "$ns" route replace 10.250.34.0/30 dev "$ns_if" proto kernel scope link src "$ns_ip" congctl "$cc"
ip neigh replace "$ns_ip" lladdr "$ns_mac" dev "$host_if" nud permanent
ip -n "$ns" neigh replace "$host_ip" lladdr "$host_mac" dev "$ns_if" nud permanent

# Only the emulated link: keep any proxy out of the way of every tool.
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY

# In the background and waited for, so that a signal reaches the trap at once;
# in a mount namespace of its own, where the harness lays the server's name
# and the run's CA over /etc/hosts and the system's roots for the tools.
unshare --mount --propagation private python3 "$here/wan_bench.py" --vtl "$vtl_bin" --out "$here/out" \
  --netns "$ns" --host-if "$host_if" --ns-if "$ns_if" --server "$ns_ip" \
  --wirefilter-mgmt "$state/wirefilter.mgmt" --cc "$cc" --outer-mnt-ns "$(readlink /proc/$$/ns/mnt)" \
  --emulator-pids "$(cat "$state/switch.pid"),$(cat "$state/wirefilter.pid")" "${args[@]}" 9>&- &
echo $! >"$state/harness.pid"
rc=0
wait $! || rc=$?
exit "$rc"
