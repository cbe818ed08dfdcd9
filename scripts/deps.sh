#!/usr/bin/env bash
# Installs the Debian packages the build (and, with "test", the tests) need,
# when they are missing. Safe to run again.
set -euo pipefail

pkgs=(g++ cmake ninja-build pkg-config libcurl4-openssl-dev libmicrohttpd-dev
      nlohmann-json3-dev libssl-dev zlib1g-dev libzip-dev libpugixml-dev
      libsystemd-dev libxcb1-dev libxcb-xfixes0-dev libpng-dev
      dpkg-dev librsvg2-bin libtorrent-rasterbar-dev)
# npm fetches the interface's fonts at build time (and the browser-test tools).
command -v node >/dev/null 2>&1 || pkgs+=(nodejs)
command -v npm >/dev/null 2>&1 || pkgs+=(npm)
if [ "${1:-}" = "test" ]; then
  pkgs+=(googletest libgtest-dev libgmock-dev libcpp-httplib-dev curl python3 python3-pyftpdlib ffmpeg yt-dlp
        python3-fuse fuse3 lintian desktop-file-utils man-db dbus xvfb xclip nghttp2-server nginx python3-libtorrent)
fi

missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo_cmd=""
  [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  echo "installing: ${missing[*]}"
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq "${missing[@]}"
fi
