#!/usr/bin/env bash
# HOMVALE_JOBS sets how many tests scripts/test runs at once, as it sets scripts/build's compile
# jobs. scripts/test runs from a tree of its own whose set-up and build do nothing and whose test
# session runs what it is given, with a ctest on PATH that writes down its arguments.
#   check_script_jobs.sh SOURCE_DIR
set -euo pipefail
src=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/homvale-jobs-test-XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

root="$work/root"
mkdir -p "$root/scripts" "$work/bin"
cp "$src/scripts/test" "$root/scripts/test"
printf '#!/bin/sh\nexit 0\n' >"$root/scripts/setup"
cp "$root/scripts/setup" "$root/scripts/build"
# shellcheck disable=SC2016
printf '#!/bin/sh\nexec "$@"\n' >"$root/scripts/test-session"
# shellcheck disable=SC2016
printf '#!/bin/sh\necho "$*" >"%s/ctest.args"\n' "$work" >"$work/bin/ctest"
chmod +x "$root/scripts/"* "$work/bin/ctest"

# HOMVALE_JOBS ("unset" for none), then the -j that ctest gets, or "refused".
while read -r value want; do
  rm -f "$work/ctest.args"
  envs=(PATH="$work/bin:$PATH")
  if [ "$value" = unset ]; then envs=(-u HOMVALE_JOBS "${envs[@]}"); else envs+=(HOMVALE_JOBS="$value"); fi
  [ "$want" != cores ] || want=$(nproc)
  code=0
  env "${envs[@]}" "$root/scripts/test" -R Settings >"$work/out" 2>&1 || code=$?
  if [ "$want" = refused ]; then
    [ "$code" = 2 ] || fail "HOMVALE_JOBS=$value: status $code, not 2: $(cat "$work/out")"
    grep -q "HOMVALE_JOBS" "$work/out" || fail "HOMVALE_JOBS=$value: no word of it: $(cat "$work/out")"
    [ ! -e "$work/ctest.args" ] || fail "HOMVALE_JOBS=$value: the tests ran all the same"
  else
    [ "$code" = 0 ] || fail "HOMVALE_JOBS=$value: status $code: $(cat "$work/out")"
    args=$(cat "$work/ctest.args")
    [[ " $args " == *" -j $want "* ]] || fail "HOMVALE_JOBS=$value: ctest got '$args', not -j $want"
    [[ "$args" == *" -R Settings" ]] || fail "HOMVALE_JOBS=$value: the extra arguments are lost: '$args'"
  fi
  echo "ok: HOMVALE_JOBS=$value"
done <<'CASES'
unset cores
3 3
1 1
0 refused
-2 refused
two refused
CASES
echo "scripts/test jobs checks passed"
