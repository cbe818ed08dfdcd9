#!/usr/bin/env bash
# Runs the test suites the way a shared CI machine runs them: on two cores
# that a busy loop also occupies, in random order, each test repeated until
# it fails (at most three times). Not part of CI; run it before calling a
# change to the tests or the engine done.
#
#   scripts/busy-test.sh [--cores 0,1] [--builds asan,release] [--repeat 3]
#                        [--browser-runs 3] [--filter REGEX] [--no-build]
#
# The builds are the test command's (build-asan) and a release build
# (build); both are made first unless --no-build. Each run happens in a
# private network namespace when the user may make one (root), so the fixed
# ports of the program never meet another copy on the machine. Exits non-zero
# when any run failed; the logs go to build-busy/.
set -euo pipefail
cd "$(dirname "$0")/.."

cores=""
builds="asan,release"
repeat=3
browser_runs=3
filter=""
build=1
while [ $# -gt 0 ]; do
  case $1 in
    --cores) cores=$2; shift 2 ;;
    --builds) builds=$2; shift 2 ;;
    --repeat) repeat=$2; shift 2 ;;
    --browser-runs) browser_runs=$2; shift 2 ;;
    --filter) filter=$2; shift 2 ;;
    --no-build) build=0; shift ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
done

# Two cores of this machine: the last two unless told.
if [ -z "$cores" ]; then
  n=$(nproc)
  if [ "$n" -ge 2 ]; then cores="$((n - 2)),$((n - 1))"; else cores=0; fi
fi
ncores=$(echo "$cores" | tr ',' '\n' | wc -l)

logdir=$PWD/build-busy
mkdir -p "$logdir"

dir_of() { case $1 in asan) echo build-asan ;; release) echo build ;; *) echo "unknown build $1" >&2; exit 2 ;; esac; }

if [ "$build" = 1 ]; then
  scripts/deps.sh test
  scripts/fonts.sh
  for b in ${builds//,/ }; do
    d=$(dir_of "$b")
    case $b in
      asan) cmake -S . -B "$d" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVTL_SANITIZE=address >/dev/null ;;
      release) cmake -S . -B "$d" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null ;;
    esac
    ninja -C "$d"
  done
fi

# One busy loop per core, pinned there, for as long as the runs last.
busy=()
for c in ${cores//,/ }; do
  taskset -c "$c" sh -c 'while :; do :; done' &
  busy+=($!)
done
trap 'kill "${busy[@]}" 2>/dev/null || true' EXIT

# A private network namespace with its loopback up, where one can be made.
isolated() {
  if [ "$(id -u)" = 0 ] && unshare -n true 2>/dev/null; then
    unshare -n sh -c 'ip link set lo up && exec "$@"' sh "$@"
  else
    "$@"
  fi
}

export ASAN_OPTIONS="detect_leaks=0:abort_on_error=0:strict_string_checks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

failed=0
for b in ${builds//,/ }; do
  d=$(dir_of "$b")
  log=$logdir/ctest-$b.log
  echo "== ctest ($b) on cores $cores, busy, random order, until-fail:$repeat -> $log"
  args=(-j"$ncores" --repeat until-fail:"$repeat" --schedule-random --output-on-failure --timeout 600)
  [ -n "$filter" ] && args+=(-R "$filter")
  if (cd "$d" && isolated taskset -c "$cores" ctest "${args[@]}") >"$log" 2>&1; then
    grep -E "tests passed|Total Test time" "$log"
  else
    failed=1
    grep -E "^\s+[0-9]+ - |tests passed|tests failed" "$log" || tail -n 20 "$log"
  fi
done

if [ "$browser_runs" -gt 0 ] && [ -x build-asan/vtl ]; then
  for i in $(seq 1 "$browser_runs"); do
    log=$logdir/browser-$i.log
    echo "== browser suite, run $i of $browser_runs, on cores $cores -> $log"
    if isolated taskset -c "$cores" tests/browser/run.sh "$PWD/build-asan/vtl" >"$log" 2>&1; then
      grep -E "^# (pass|fail)" "$log"
    else
      failed=1
      grep -E "^not ok|^# (pass|fail)" "$log" || tail -n 20 "$log"
    fi
  done
fi
exit $failed
