#!/usr/bin/env bash
# scripts/run with no display starts the real program on a virtual display of its own (and a
# bus of its own when there is none, else on the session's). Ended every way (the program quits,
# Ctrl-C to the script's process group as a terminal sends it, TERM or a hang-up to the script,
# the program killed), once the script has returned: no process it started is left, nothing it
# made stays in the temporary folder (nor the display's lock), its status tells the ending, and
# its output ends with a line end and holds no message of the display, the bus or the shell.
#   check_run_headless.sh SOURCE_DIR BUILD_DIR [ENDING...]
set -euo pipefail
src=$1
build=$(cd "$2" && pwd)
shift 2
endings=("$@")
[ ${#endings[@]} -gt 0 ] || endings=(quit ctrl-c term hang-up program-kill)
work=$(mktemp -d "${TMPDIR:-/tmp}/homvale-run-test-XXXXXX")
mark="HOMVALE_RUN_TEST_MARK=$work"
fail() { echo "FAIL: $*" >&2; exit 1; }
# shellcheck source=tests/demo/program_tools.sh
. "$(dirname "$0")/program_tools.sh"
finish() {
  local left
  left=$(marked)
  # shellcheck disable=SC2086
  [ -z "$left" ] || kill -KILL $left 2>/dev/null
  rm -rf "$work"
}
trap finish EXIT

copy_run_script "$src" "$build"

# Runs the script and writes down how it ended: by a signal (as its shell sees it) or with a
# status. The signals that end the script only interrupt the wait here.
# shellcheck disable=SC2016
report_ending='
import signal, subprocess, sys
for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
    signal.signal(s, lambda *_: None)
child = subprocess.Popen(sys.argv[3:])
with open(sys.argv[2], "w") as f:
    f.write(str(child.pid))
rc = child.wait()
with open(sys.argv[1], "w") as f:
    f.write("killed by %s\n" % signal.Signals(-rc).name if rc < 0 else "exited %d\n" % rc)
sys.exit(128 - rc if rc < 0 else rc)
'

run_case() {  # $1: how it ends; $2: "own" bus or the "session"'s
  local how=$1 bus=$2 log="$work/$1-$2.log" pid script program="" status=0 want signal
  rm -rf "${work:?}/home" "$work/tmp" "$work/runtime" "$work/ended" "$work/script.pid"
  mkdir -p "$work/home" "$work/tmp" "$work/runtime"
  chmod 700 "$work/runtime"
  local -a envs=(-u DISPLAY -u WAYLAND_DISPLAY "$mark" "TMPDIR=$work/tmp" "HOME=$work/home"
    "XDG_CONFIG_HOME=$work/home/.config" "XDG_DATA_HOME=$work/home/.local/share"
    "XDG_CACHE_HOME=$work/home/.cache" "XDG_STATE_HOME=$work/home/.local/state" "XDG_RUNTIME_DIR=$work/runtime")
  [ "$bus" = own ] && envs=(-u DBUS_SESSION_BUS_ADDRESS "${envs[@]}")
  # A process group of its own, as a terminal's shell starts it (job control on: SIGINT is not
  # ignored), so that Ctrl-C goes to the script's whole group.
  set -m
  env "${envs[@]}" python3 -c "$report_ending" "$work/ended" "$work/script.pid" "$root/scripts/run" >"$log" 2>&1 </dev/null &
  pid=$!
  set +m
  await_program "$pid" "$how/$bus" "$log"
  script=$(cat "$work/script.pid")

  case $how in
    quit) menu_quit "$program" || fail "no Quitter item in the tray menu"; want=0 signal="" ;;
    ctrl-c) kill -INT -- "-$pid"; want=130 signal=SIGINT ;;
    term) kill -TERM "$script"; want=143 signal=SIGTERM ;;
    hang-up) kill -HUP "$script"; want=129 signal=SIGHUP ;;
    program-kill) kill -KILL "$program"; want=137 signal="" ;;
  esac
  await_script_end "$pid" "$how/$bus" "$log"
  wait "$pid" || status=$?
  [ "$status" = "$want" ] || { cat "$log" >&2; fail "$how/$bus: status $status, not $want"; }
  # Ended by a signal, the script says so to its shell by ending by it (as a terminal's shell
  # sees it: the line after "^C" is then ended before the prompt).
  if [ -n "$signal" ]; then
    grep -q "^killed by $signal\$" "$work/ended" || fail "$how/$bus: the script did not end by $signal: $(cat "$work/ended")"
  fi
  assert_none_left "$how/$bus" "$log"
  [ -z "$(ls -A "$work/tmp")" ] || fail "$how/$bus: left in the temporary folder: $(ls -A "$work/tmp")"
  local display
  display=$(sed -n 's/^Écran virtuel : DISPLAY=:\([0-9]*\) .*/\1/p' "$log")
  [ -n "$display" ] || { cat "$log" >&2; fail "$how/$bus: the display is not named"; }
  [ ! -e "/tmp/.X$display-lock" ] || fail "$how/$bus: the display's lock /tmp/.X$display-lock is left"
  [ "$(tail -c 1 "$log" | od -An -c | tr -d ' ')" = '\n' ] || { cat "$log" >&2; fail "$how/$bus: the output ends without a line end"; }
  if grep -nE 'Failed to launch bus|Bus killed|dbus-daemon|Xvfb|xvfb|Terminated|Killed|Hangup|Interrupt|line [0-9]+:' "$log" >&2; then
    fail "$how/$bus: a message of the display, the bus or the shell"
  fi
  echo "ok: $how/$bus (status $status)"
}

buses=(own)
[ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ] || buses+=(session)
for bus in "${buses[@]}"; do
  for how in "${endings[@]}"; do run_case "$how" "$bus"; done
done
echo "scripts/run headless checks passed"
