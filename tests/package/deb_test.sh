#!/usr/bin/env bash
# Builds the Debian package of a build tree, looks at its files and control
# fields, unpacks it into a temporary root and runs the program from there,
# and has lintian look it over.
#
#   tests/package/deb_test.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }

# What the package target runs, with its output and staging kept apart.
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log" >&2; fail "cpack"; }
debs=("$work"/out/*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "expected one .deb, got: ${debs[*]}"
deb=${debs[0]}
version=$(sed -n 's/^project(vantrel VERSION \([0-9.]*\).*/\1/p' "$(dirname "$0")/../../CMakeLists.txt")
[ -n "$version" ] || fail "no version in CMakeLists.txt"
[ "$(basename "$deb")" = "vantrel_${version}_amd64.deb" ] || fail "file name $(basename "$deb")"

# Contents.
dpkg-deb -c "$deb" | awk '{print $6}' | sed 's#^\./#/#' >"$work/files"
for f in /usr/bin/vtl /usr/share/applications/vtl.desktop /usr/lib/systemd/user/vtl.service \
         /usr/share/man/man1/vtl.1.gz /usr/share/doc/vantrel/copyright /usr/share/doc/vantrel/changelog.gz \
         /usr/share/icons/hicolor/scalable/apps/vtl.svg; do
  grep -qx "$f" "$work/files" || fail "missing $f"
done
for size in 16 22 24 32 48 64 128 256 512; do
  grep -qx "/usr/share/icons/hicolor/${size}x${size}/apps/vtl.png" "$work/files" || fail "missing ${size}x${size} icon"
done
dpkg-deb -c "$deb" | awk '$2 != "root/root" {print; bad=1} END {exit bad}' || fail "files not owned by root"

# Control fields.
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = vantrel ] || fail "Package $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version $(field Version)"
[ "$(field Architecture)" = amd64 ] || fail "Architecture $(field Architecture)"
[ "$(field Section)" = net ] || fail "Section $(field Section)"
[ "$(field Recommends)" = "ffmpeg, yt-dlp" ] || fail "Recommends $(field Recommends)"
depends=$(field Depends)
# The libraries the program is linked with, as dpkg-shlibdeps names them.
for lib in libc6 libstdc++6 libcurl4 libmicrohttpd12 libssl3 libzip4 zlib1g libsystemd0 libxcb1 libxcb-xfixes0 libpng16-16; do
  [[ ", $depends," == *", $lib "* || ", $depends," == *", $lib,"* ]] || fail "Depends lacks $lib: $depends"
done
[[ "$depends" != *ffmpeg* && "$depends" != *yt-dlp* ]] || fail "the tools must only be recommended: $depends"

# Installed into a temporary root, the program runs from there.
dpkg -x "$deb" "$work/root"
out=$("$work/root/usr/bin/vtl" --version) || fail "vtl --version exited $?"
[ "$out" = "Vantrel $version" ] || fail "vtl --version printed: $out"

# The desktop entry and the user unit.
entry="$work/root/usr/share/applications/vtl.desktop"
desktop-file-validate "$entry" || fail "desktop-file-validate"
grep -qx 'Exec=vtl %U' "$entry" || fail "Exec line"
grep -qx 'Icon=vtl' "$entry" || fail "Icon line"
grep -qx 'Categories=Network;FileTransfer;' "$entry" || fail "Categories line"
grep -qx 'MimeType=x-scheme-handler/ftp;' "$entry" || fail "MimeType line"
grep -q '^Comment\[vi\]=' "$entry" && grep -q '^Comment=' "$entry" || fail "Comment in both languages"
unit="$work/root/usr/lib/systemd/user/vtl.service"
grep -qx 'ExecStart=/usr/bin/vtl --no-ui' "$unit" || fail "ExecStart line"
grep -qx 'Restart=on-failure' "$unit" || fail "Restart line"
grep -qx 'WantedBy=default.target' "$unit" || fail "WantedBy line"

# The manual page lists every option the program knows, and reads cleanly.
man=$(zcat "$work/root/usr/share/man/man1/vtl.1.gz")
usage=$("$work/root/usr/bin/vtl" -no-such-option 2>&1 >/dev/null || true)
opts=$(printf '%s\n' "$usage" | sed -n 's/^  -\([a-z-]*\).*/\1/p')
[[ "$opts" == *data-dir* ]] || fail "no option list from vtl: $usage"
for opt in $opts; do
  grep -qF "\\fB\\-${opt//-/\\-}\\fR" <<<"$man" || fail "manual page lacks -$opt"
done
warnings=$(zcat "$work/root/usr/share/man/man1/vtl.1.gz" | LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 \
  man --warnings -E UTF-8 -l - 2>&1 >/dev/null || true)
[ -z "$warnings" ] || fail "manual page warnings: $warnings"

# lintian: no errors (warnings and notes are printed for the reader).
lintian --fail-on error --tag-display-limit 0 "$deb" 2>&1 | grep -v 'running with root privileges' || true
lintian --fail-on error --tag-display-limit 0 "$deb" >/dev/null 2>&1 || fail "lintian reports errors"
echo "package test: $(basename "$deb") passed"
