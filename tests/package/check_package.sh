#!/usr/bin/env bash
# The install tree, the desktop entry and the .deb: cmake --install into a throw-away prefix,
# desktop-file-validate, then the .deb built by CPack, read with dpkg-deb and unpacked with dpkg -x.
set -euo pipefail
build=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

size_of() { python3 -c 'import struct,sys; b=open(sys.argv[1],"rb").read(24); print("%dx%d" % struct.unpack(">II", b[16:24]))' "$1"; }

check_tree() {  # $1: root of bin/ and share/
  local r=$1
  [ -x "$r/bin/homvale-desktop" ] || fail "no program in $r/bin"
  file -b "$r/bin/homvale-desktop" | grep -q ELF || fail "program is not an ELF file"
  local entry="$r/share/applications/com.homvale.desktop.desktop"
  [ -f "$entry" ] || fail "no desktop entry"
  desktop-file-validate "$entry" || fail "desktop entry does not validate"
  grep -qx 'Name=Homvale' "$entry" || fail "desktop entry name"
  grep -qx 'Comment=Le coffre-fort documentaire de votre foyer, synchronisé sur cet ordinateur — en ligne comme hors ligne.' "$entry" \
    || fail "desktop entry comment"
  grep -qx 'Icon=com.homvale.desktop' "$entry" || fail "desktop entry icon"
  for s in 32x32 128x128 256x256; do
    local icon="$r/share/icons/hicolor/$s/apps/com.homvale.desktop.png"
    [ -f "$icon" ] || fail "no $s icon"
    [ "$(size_of "$icon")" = "$s" ] || fail "$s icon is $(size_of "$icon")"
  done
}

# 1. cmake --install to a prefix
cmake --install "$build" --prefix "$work/prefix" >/dev/null
check_tree "$work/prefix"
# Nothing else is installed: the page lives inside the program.
extra=$(cd "$work/prefix" && find . -type f | grep -v -e '^./bin/homvale-desktop$' -e '^./share/applications/' -e '^./share/icons/hicolor/' || true)
[ -z "$extra" ] || fail "unexpected installed files: $extra"

# 2. the .deb
(cd "$build" && cpack -G DEB -B "$work/deb" >/dev/null)
deb=$(ls "$work"/deb/homvale-desktop_*.deb)
info=$(dpkg-deb --info "$deb")
echo "$info" | grep -qx ' Package: homvale-desktop' || fail "package name"
echo "$info" | grep -qx ' Version: 0.3.0' || fail "package version"
echo "$info" | grep -qx " Description: Homvale — your household's document vault, on your desktop" || fail "description"
depends=$(echo "$info" | sed -n 's/^ Depends: //p')
for lib in libwebkit2gtk-4.1 libgtk-3 libcurl4 libsqlite3 libsodium libsecret-1 libnotify4; do
  echo "$depends" | grep -q "$lib" || fail "Depends lacks $lib: $depends"
done
dpkg -x "$deb" "$work/root"
check_tree "$work/root/usr"
echo "package checks passed"
