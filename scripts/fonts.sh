#!/usr/bin/env bash
# Installs the interface's npm packages when they are missing or differ from
# their lock files: the fonts (web/fonts) and the player page's HLS library
# (web/player). Without network the build goes on: the interface falls back
# to system fonts and the player to what the browser plays by itself.
set -euo pipefail
web="$(dirname "$0")/../web"
for dir in fonts player; do
  (
    cd "$web/$dir"
    if npm ls --silent >/dev/null 2>&1; then exit 0; fi
    if ! npm ci --no-audit --no-fund --silent; then
      echo "warning: the packages of web/$dir could not be installed; the interface goes on without them" >&2
    fi
  )
done
