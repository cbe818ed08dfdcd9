#!/bin/sh
# Browser tests of the built-in interface against a built program.
#   tests/browser/run.sh [path/to/vtl]     (default: build-asan/vtl of this checkout)
# Installs Chromium and the node packages when missing; builds nothing.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
bin=${1:-$here/../../build-asan/vtl}
case $bin in /*) ;; *) bin=$(pwd)/$bin ;; esac
if [ ! -x "$bin" ]; then echo "no program at $bin" >&2; exit 2; fi

if ! command -v chromium >/dev/null 2>&1; then
  sudo_cmd=""
  [ "$(id -u)" = 0 ] || sudo_cmd="sudo"
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq chromium
fi
if ! (cd "$here" && npm ls --silent >/dev/null 2>&1); then
  if [ -f "$here/package-lock.json" ]; then (cd "$here" && npm ci --no-audit --no-fund); else (cd "$here" && npm install --no-audit --no-fund); fi
fi
# playwright-core never downloads a browser; the tests use Chromium from PATH.
export PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1
mkdir -p "$here/out"
cd "$here"
VTL_BINARY=$bin exec node --test --test-concurrency=1 ./*.test.mjs
