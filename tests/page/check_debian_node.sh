#!/usr/bin/env bash
# The page built and tested with Debian 12's own Node.js (18), as a stock machine has it: the
# distribution's nodejs and libnode packages and their /usr/share/nodejs modules are fetched,
# extracted, and laid over /usr in a private mount namespace, so that every `node` the page's
# tools start is that one. The build must give the same files as the program's page, and every
# page test must pass. Skipped (exit 77) where the packages cannot be fetched.
#   check_debian_node.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
src=$(cd "$1" && pwd)
build=$(cd "$2" && pwd)
skip() { echo "SKIP: $*"; exit 77; }
fail() { echo "FAIL: $*" >&2; exit 1; }

[ "$(id -u)" = 0 ] || skip "laying Debian's Node over /usr needs a private mount namespace (run as root)"
unshare -m true 2>/dev/null || skip "no private mount namespace here (unshare -m refused)"
[ -d "$src/ui/node_modules" ] || fail "the page's npm packages are missing (run scripts/setup)"
[ -f "$build/ui-dist/index.html" ] || fail "the program's page is not built in $build"

# Debian 12's own Node.js is the 18 line; another Node installed apart has a higher version.
version=$(apt-cache madison nodejs 2>/dev/null | awk -F'|' '{gsub(/ /, "", $2); print $2}' | grep '^18\.' | sort -V | tail -1 || true)
[ -n "$version" ] || skip "no Node.js 18 package known to apt (not a Debian 12 system, or no package lists)"
libnode=$(apt-cache depends "nodejs=$version" 2>/dev/null | awk '$1 == "Depends:" && $2 ~ /^libnode/ {print $2}' | head -1)
[ -n "$libnode" ] || skip "nodejs $version names no libnode package"
# The modules Debian's libnode loads from /usr/share/nodejs, and theirs.
pkgs=("nodejs=$version" "$libnode=$version")
seen=" "
queue=("$libnode=$version")
while ((${#queue[@]})); do
  p=${queue[0]}
  queue=("${queue[@]:1}")
  for d in $(apt-cache depends "$p" 2>/dev/null | awk '$1 == "Depends:" && $2 ~ /^node-/ {print $2}'); do
    case $seen in *" $d "*) continue ;; esac
    seen+="$d "
    pkgs+=("$d")
    queue+=("$d")
  done
done

work=$(mktemp -d "${TMPDIR:-/tmp}/homvale-debian-node-XXXXXX")
trap 'rm -rf "$work"' EXIT
# Kept in the build folder between runs.
debs="$build/debian-node/$version"
if [ ! -f "$debs/complete" ]; then
  rm -rf "$debs" && mkdir -p "$debs"
  (cd "$debs" && apt-get download -q "${pkgs[@]}" >"$work/download.log" 2>&1) ||
    { cat "$work/download.log"; skip "cannot fetch Debian's Node.js packages (${pkgs[*]})"; }
  touch "$debs/complete"
fi
mkdir -p "$work/deb"
for f in "$debs"/*.deb; do dpkg-deb -x "$f" "$work/deb"; done
[ -x "$work/deb/usr/bin/node" ] || fail "the nodejs package holds no /usr/bin/node"

# The page and the configuration its tests read, as in the repository; the npm packages as
# scripts/setup installed them.
mkdir -p "$work/tree/ui"
(cd "$src/ui" && tar cf - --exclude=./node_modules --exclude=./test-dist --exclude=./dist .) | tar xf - -C "$work/tree/ui"
cp -a "$src/config" "$work/tree/config"
cp -a "$src/ui/node_modules" "$work/tree/ui/node_modules"

cat >"$work/inside.sh" <<'INSIDE'
set -euo pipefail
deb=$1 work=$2
for d in /usr/bin /usr/lib/x86_64-linux-gnu /usr/share; do
  [ -d "$deb$d" ] || continue
  mount -t overlay overlay -o "lowerdir=$deb$d:$d" "$d"
done
cd "$work/tree/ui"
export PATH="$PWD/node_modules/.bin:/usr/bin:/bin" HOMVALE_SCREENSHOT_DIR="$work/screenshots"
echo "node: $(command -v node) $(node --version)"
case $(node --version) in v18.*) ;; *) echo "FAIL: not Debian's Node.js 18" >&2; exit 1 ;; esac
# The program's build of the page, then the page tests as npm test runs them.
tsc --noEmit -p tsconfig.json
vite build --logLevel warn --outDir "$work/dist" --emptyOutDir
eval "$(node -p 'require("./package.json").scripts.test')"
INSIDE
status=0
unshare -m bash "$work/inside.sh" "$work/deb" "$work" || status=$?
[ "$status" = 0 ] || fail "the page's build or tests failed with Debian's Node.js $version (status $status)"
diff -r "$build/ui-dist" "$work/dist" || fail "the page built with Debian's Node.js $version differs from the program's"
echo "the page builds the same and passes its tests with Debian's Node.js $version"
