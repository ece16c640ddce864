# shellcheck shell=bash
# Shared by the scripts' tests: the processes a script under test started, found by the mark
# ("NAME=VALUE" in $mark) in their environment, the program among them ($program_exe), and the
# tray menu of a running program on its own session bus.

# One grep over every process (a process each costs seconds on a busy machine).
marked() {
  grep -lzxF "$mark" /proc/[0-9]*/environ 2>/dev/null | sed 's|^/proc/\([0-9]*\)/.*|\1|'
  return 0
}
describe() { local p; for p in "$@"; do ps -o pid=,args= -p "$p" || true; done; }

program_pid() {
  local p
  for p in $(marked); do
    [ "$(readlink "/proc/$p/exe" 2>/dev/null)" = "$program_exe" ] && { echo "$p"; return 0; }
  done
  return 1
}

menu_call() {  # $1: program pid, then the method and its arguments
  local pid=$1 bus
  shift
  bus=$(tr '\0' '\n' <"/proc/$pid/environ" | sed -n 's/^DBUS_SESSION_BUS_ADDRESS=//p')
  DBUS_SESSION_BUS_ADDRESS=$bus gdbus call --session --dest "org.kde.StatusNotifierItem-$pid-1" \
    --object-path /MenuBar --method "com.canonical.dbusmenu.$1" "${@:2}"
}

# Clicks "Quitter" in the program's tray menu.
menu_quit() {  # $1: program pid
  local id
  id=$(menu_call "$1" GetLayout 0 1 '["label"]' | grep -o "([0-9]*, {[^}]*'label': <'Quitter'>" | grep -o '^([0-9]*' | tr -d '(')
  [ -n "$id" ] || return 1
  menu_call "$1" Event "$id" clicked '<"">' 0 >/dev/null
}

# A copy of scripts/run in a tree of its own under $work, whose set-up and build do nothing (the
# test runs on the build); build/ there is the build under test. Sets $root and $program_exe.
copy_run_script() {  # $1: source tree, $2: build folder
  root="$work/root"
  mkdir -p "$root/scripts"
  cp "$1/scripts/run" "$root/scripts/run"
  printf '#!/bin/sh\nexit 0\n' >"$root/scripts/setup"
  cp "$root/scripts/setup" "$root/scripts/build"
  chmod +x "$root/scripts/"*
  ln -s "$2" "$root/build"
  # shellcheck disable=SC2034  # program_pid reads it
  program_exe=$(readlink -f "$2/homvale-desktop")
}

# Sets $program once the program the script started answers on its tray; fails the case
# (showing the log) when the script ends first or it takes too long.
await_program() {  # $1: the script's pid, $2: the case's name, $3: its log
  # Bounded by time, generously: on a busy machine the program and its tray take their time.
  local deadline=$((SECONDS + 180))
  program=""
  while [ $SECONDS -lt $deadline ]; do
    program=$(program_pid) && menu_call "$program" GetLayout 0 1 '[]' >/dev/null 2>&1 && break
    program=""
    kill -0 "$1" 2>/dev/null || break
    sleep 0.2
  done
  [ -n "$program" ] || { cat "$3" >&2; fail "$2: the program did not start"; }
}

# Fails the case when the script is still running a minute on.
await_script_end() {  # $1: the script's pid, $2: the case's name, $3: its log
  local deadline=$((SECONDS + 60))
  while kill -0 "$1" 2>/dev/null && [ $SECONDS -lt $deadline ]; do sleep 0.1; done
  kill -0 "$1" 2>/dev/null || return 0
  cat "$3" >&2
  # shellcheck disable=SC2046
  describe $(marked) >&2
  fail "$2: the script is still running"
}

# Fails the case when a process the script started outlives it.
assert_none_left() {  # $1: the case's name, $2: its log
  local left
  left=$(marked)
  [ -n "$left" ] || return 0
  cat "$2" >&2
  # shellcheck disable=SC2086
  describe $left >&2
  fail "$1: processes still running after the script returned"
}
