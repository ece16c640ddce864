#!/usr/bin/env bash
# The install tree, the desktop entry and the .deb: cmake --install into a throw-away prefix,
# desktop-file-validate, scripts/install-user --no-build, then the .deb built by CPack, read with
# dpkg-deb, checked by lintian and unpacked with dpkg -x.
#   check_package.sh BUILD_DIR VERSION (the CMake project's)
set -euo pipefail
build=$1
version=$2
src=$(cd "$(dirname "$0")/../.." && pwd)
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

# 2. scripts/install-user --no-build: the build as it stands, without set-up or build (a copy of
# the script in a tree whose set-up and build fail when called, build/ being the build here).
tree="$work/tree"
mkdir -p "$tree/scripts"
cp "$src/scripts/install-user" "$tree/scripts/"
printf '#!/bin/sh\necho "$0 must not run" >&2\nexit 1\n' >"$tree/scripts/setup"
cp "$tree/scripts/setup" "$tree/scripts/build"
chmod +x "$tree/scripts/"*
ln -s "$(cd "$build" && pwd)" "$tree/build"
"$tree/scripts/install-user" --no-build --prefix "$work/user" >/dev/null || fail "install-user --no-build"
check_tree "$work/user"
cmp -s "$work/user/share/applications/com.homvale.desktop.desktop" "$work/prefix/share/applications/com.homvale.desktop.desktop" \
  || fail "install-user installed another desktop entry"
# Without a build it says so and installs nothing.
mkdir -p "$work/nobuild/scripts"
cp "$tree/scripts/"* "$work/nobuild/scripts/"
if "$work/nobuild/scripts/install-user" --no-build --prefix "$work/none" 2>"$work/nobuild.err"; then
  fail "install-user --no-build without a build succeeded"
fi
grep -q 'scripts/build' "$work/nobuild.err" || fail "install-user --no-build without a build: $(cat "$work/nobuild.err")"
[ ! -e "$work/none" ] || fail "install-user --no-build without a build installed something"

# 3. the .deb
(cd "$build" && cpack -G DEB -B "$work/deb" >/dev/null)
deb=$(ls "$work"/deb/homvale-desktop_*.deb)
info=$(dpkg-deb --info "$deb")
echo "$info" | grep -qx ' Package: homvale-desktop' || fail "package name"
# The project's version, with the package's own revision.
echo "$info" | grep -qx " Version: $version-1" || fail "package version: $(echo "$info" | grep Version)"
echo "$info" | grep -qx " Description: Homvale — your household's document vault, on your desktop" || fail "description"
# The extended description does not repeat the synopsis.
echo "$info" | sed -n '/^ Description:/,$p' | sed -n 2p | grep -q "It pairs this computer" || fail "extended description"
depends=$(echo "$info" | sed -n 's/^ Depends: //p')
for lib in libwebkit2gtk-4.1 libgtk-3 libcurl4 libsqlite3 libsodium libsecret-1 libnotify4; do
  echo "$depends" | grep -q "$lib" || fail "Depends lacks $lib: $depends"
done
dpkg -x "$deb" "$work/root"
check_tree "$work/root/usr"
doc="$work/root/usr/share/doc/homvale-desktop"
head -1 "$doc/copyright" | grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' \
  || fail "copyright is not in the machine-readable format"
# Compressed with -9n (no name, no time stamp) so that the package is reproducible.
[ "$(od -An -tx1 -j4 -N4 "$doc/changelog.Debian.gz" | tr -d ' ')" = 00000000 ] || fail "changelog time stamp"
[ "$(od -An -tx1 -j8 -N1 "$doc/changelog.Debian.gz" | tr -d ' ')" = 02 ] || fail "changelog not compressed with -9"
# The newest entry is this version's.
zcat "$doc/changelog.Debian.gz" | head -1 | grep -q "^homvale-desktop ($version-1) " \
  || fail "the newest changelog entry is not $version-1: $(zcat "$doc/changelog.Debian.gz" | head -1)"
# Every file of the .deb is the program's or a document of the package.
extra=$(cd "$work/root" && find . -type f | grep -v -e '^./usr/bin/homvale-desktop$' -e '^./usr/share/applications/' \
  -e '^./usr/share/icons/hicolor/' -e '^./usr/share/doc/homvale-desktop/copyright$' \
  -e '^./usr/share/doc/homvale-desktop/changelog.Debian.gz$' || true)
[ -z "$extra" ] || fail "unexpected files in the .deb: $extra"
# lintian: no error (its warnings are shown).
lintian --fail-on error "$deb" || fail "lintian reports errors"
echo "package checks passed"
