#!/usr/bin/env bash
# Installs the interface's font packages (web/fonts) from npm when they are
# missing or differ from the lock file. Without network the build goes on and
# the interface falls back to system fonts.
set -euo pipefail
cd "$(dirname "$0")/../web/fonts"
if npm ls --silent >/dev/null 2>&1; then exit 0; fi
if ! npm ci --no-audit --no-fund --silent; then
  echo "warning: the font packages could not be installed; the interface will use system fonts" >&2
fi
