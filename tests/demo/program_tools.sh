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
