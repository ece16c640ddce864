#!/usr/bin/env bash
# scripts/run --demo ended every way a user ends it: the program quits ("Quitter" in the tray
# menu), the program is stopped (TERM) or killed (KILL), Ctrl-C in the terminal, TERM to the
# script. Each time the script must end and leave no process and no folder behind. Run under the
# test session (display, bus, keychain), then once more without them, where the script brings
# its own virtual display, bus and keychain.
#   check_demo_run.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
src=$1
build=$(cd "$2" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/homvale-demo-test-XXXXXX")
mark="HOMVALE_DEMO_TEST_MARK=$work"
fail() { echo "FAIL: $*" >&2; exit 1; }

# The processes started by the script under test: they all carry the mark in their environment.
marked() {
  local p
  for p in /proc/[0-9]*; do
    grep -qzxF "$mark" "$p/environ" 2>/dev/null && echo "${p#/proc/}"
  done
  return 0
}
describe() { local p; for p in "$@"; do ps -o pid=,args= -p "$p" || true; done; }

finish() {
  set +e
  local left
  left=$(marked)
  # shellcheck disable=SC2086
  [ -z "$left" ] || kill -KILL $left 2>/dev/null
  rm -rf "$work"
}
trap finish EXIT

# A copy of the script in a tree of its own: set-up and build are already done (the test runs
# on the build), so they do nothing there; build/ is the build under test.
root="$work/root"
mkdir -p "$root/scripts" "$work/tmp"
cp "$src/scripts/run" "$root/scripts/run"
printf '#!/bin/sh\nexit 0\n' >"$root/scripts/setup"
cp "$root/scripts/setup" "$root/scripts/build"
chmod +x "$root/scripts/"*
ln -s "$build" "$root/build"
program_exe=$(readlink -f "$build/homvale-desktop")

program_pid() {
  local p
  for p in $(marked); do
    [ "$(readlink "/proc/$p/exe" 2>/dev/null)" = "$program_exe" ] && { echo "$p"; return 0; }
  done
  return 1
}

# The tray menu of the program, on the program's own session bus.
menu_call() {  # $1: program pid, then the method and its arguments
  local pid=$1 bus
  shift
  bus=$(tr '\0' '\n' <"/proc/$pid/environ" | sed -n 's/^DBUS_SESSION_BUS_ADDRESS=//p')
  DBUS_SESSION_BUS_ADDRESS=$bus gdbus call --session --dest "org.kde.StatusNotifierItem-$pid-1" \
    --object-path /MenuBar --method "com.canonical.dbusmenu.$1" "${@:2}"
}

run_case() {  # $1: how the demo ends; $2: "session" (the test's) or "bare" (none)
  local how=$1 env_kind=$2 log="$work/$1-$2.log" pid pgid program="" status=0
  local -a envs=()
  [ "$env_kind" = bare ] && envs+=(-u DISPLAY -u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_ADDRESS)
  envs+=("$mark" "TMPDIR=$work/tmp")
  # A process group of its own, as a terminal's shell starts it (job control on: SIGINT is not
  # ignored), so that Ctrl-C goes to the script's whole group.
  set -m
  env "${envs[@]}" "$root/scripts/run" --demo >"$log" 2>&1 </dev/null &
  pid=$!
  set +m
  pgid=$pid
  for _ in $(seq 1 600); do
    program=$(program_pid) && menu_call "$program" GetLayout 0 1 '[]' >/dev/null 2>&1 && break
    program=""
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  [ -n "$program" ] || { cat "$log" >&2; fail "$how/$env_kind: the program did not start"; }

  case $how in
    quit)
      local id
      id=$(menu_call "$program" GetLayout 0 1 '["label"]' | grep -o "([0-9]*, {[^}]*'label': <'Quitter'>" | grep -o '^([0-9]*' | tr -d '(')
      [ -n "$id" ] || fail "no Quitter item in the tray menu"
      menu_call "$program" Event "$id" clicked '<"">' 0 >/dev/null ;;
    program-term) kill -TERM "$program" ;;
    program-kill) kill -KILL "$program" ;;
    ctrl-c) kill -INT -- "-$pgid" ;;
    script-term) kill -TERM "$pid" ;;
  esac

  # The script ends within a few seconds.
  for _ in $(seq 1 300); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  if kill -0 "$pid" 2>/dev/null; then
    cat "$log" >&2
    describe $(marked) >&2
    fail "$how/$env_kind: the script is still running"
  fi
  wait "$pid" || status=$?
  if [ "$how" = quit ] && [ "$status" != 0 ]; then
    cat "$log" >&2
    fail "$how/$env_kind: the script ended with status $status after the program quit"
  fi
  local left
  left=$(marked)
  if [ -n "$left" ]; then
    cat "$log" >&2
    describe $left >&2
    fail "$how/$env_kind: processes left behind"
  fi
  [ -z "$(ls -A "$work/tmp")" ] || fail "$how/$env_kind: folders left behind: $(ls -A "$work/tmp")"
  echo "ok: $how/$env_kind (status $status)"
}

for how in quit program-term program-kill ctrl-c script-term; do run_case "$how" session; done
for how in quit ctrl-c script-term; do run_case "$how" bare; done
echo "demo run checks passed"
