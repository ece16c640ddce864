#!/usr/bin/env bash
# scripts/run --demo ended every way a user ends it: the program quits ("Quitter" in the tray
# menu), the program is stopped (TERM) or killed (KILL), Ctrl-C in the terminal, TERM to the
# script. Each time, once the script has returned, no process it started is left and no folder.
# Run under the test session (display, bus, keychain), then once more without them, where the
# script brings its own virtual display, bus and keychain. Then the demo as a newcomer meets it
# with no screen: driven through WebKitWebDriver, pairing opens the real browser unseen,
# completes with nothing typed and the zone choice shows; then the demo is ended with that
# browser open, and must end within a few seconds, leaving no process and no folder. Last, the
# same inside a desktop session whose bus has an unlocked keychain: the window opens on the
# session's display, the token goes to the demo's own keychain and the session's stays empty.
#   check_demo_run.sh SOURCE_DIR BUILD_DIR [ENDING COUNT [bare|desktop]]
# With an ending of the driven demo and a count, only that ending is run, COUNT times (headless,
# or in the desktop session), and the clean runs are counted (an ending that fails now and then
# shows there).
set -euo pipefail
src=$1
build=$(cd "$2" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/homvale-demo-test-XXXXXX")
# The stand-in's drive is made under the TMPDIR given here; its web server's user must reach it.
chmod 711 "$work"
mark="HOMVALE_DEMO_TEST_MARK=$work"
fail() { echo "FAIL: $*" >&2; exit 1; }

# The processes started by the script under test: they all carry the mark in their environment.
# shellcheck source=tests/demo/program_tools.sh
. "$(dirname "$0")/program_tools.sh"

finish() {
  local status=$?
  set +e
  # A failure shows every log of the run (the folder goes with the test).
  if [ "$status" != 0 ]; then
    local f
    for f in "$work"/*.log; do [ -f "$f" ] && { echo "--- $f"; cat "$f"; } >&2; done
  fi
  stop_driver
  user_session_stop
  local left
  left=$(marked)
  # shellcheck disable=SC2086
  [ -z "$left" ] || kill -KILL $left 2>/dev/null
  rm -rf "$work"
}
# The driver of a driven run that failed (it does not carry the mark).
stop_driver() {
  [ -s "$work/driver.pid" ] || return 0
  kill -TERM -- "-$(cat "$work/driver.pid")" 2>/dev/null
  rm -f "$work/driver.pid"
}
trap finish EXIT

mkdir -p "$work/tmp"
copy_run_script "$src" "$build"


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
  await_program "$pid" "$how/$env_kind" "$log"

  case $how in
    quit) menu_quit "$program" || fail "no Quitter item in the tray menu" ;;
    program-term) kill -TERM "$program" ;;
    program-kill) kill -KILL "$program" ;;
    ctrl-c) kill -INT -- "-$pgid" ;;
    script-term) kill -TERM "$pid" ;;
  esac

  # The script ends (the ending's time is checked with the browser open, below).
  await_script_end "$pid" "$how/$env_kind" "$log"
  wait "$pid" || status=$?
  if [ "$how" = quit ] && [ "$status" != 0 ]; then
    cat "$log" >&2
    fail "$how/$env_kind: the script ended with status $status after the program quit"
  fi
  # The prompt means stopped: nothing the script started is left once it has returned.
  assert_none_left "$how/$env_kind" "$log"
  [ -z "$(ls -A "$work/tmp")" ] || fail "$how/$env_kind: folders left behind: $(ls -A "$work/tmp")"
  echo "ok: $how/$env_kind (status $status)"
}

# --- The headless demo driven to the zone choice, then ended with the browser open.

# The browser pairing opens: the system's Chromium (as root it only starts without its sandbox),
# as the default for web addresses of the demo's throw-away profile.
# Its processes (after pairing, its helpers at least) run from its folder.
browser_dir=$(dirname "$(readlink -f /usr/lib/chromium/chromium 2>/dev/null || echo /nonexistent/x)")
mkdir -p "$work/xdg/config" "$work/xdg/data/applications"
sandbox=""
[ "$(id -u)" != 0 ] || sandbox="--no-sandbox"
cat >"$work/xdg/data/applications/homvale-demo-test-browser.desktop" <<DESKTOP
[Desktop Entry]
Type=Application
Name=Chromium (demo test)
Exec=chromium $sandbox --no-first-run --no-default-browser-check %U
MimeType=x-scheme-handler/http;x-scheme-handler/https;
NoDisplay=true
DESKTOP
printf '[Default Applications]\nx-scheme-handler/http=homvale-demo-test-browser.desktop\nx-scheme-handler/https=homvale-demo-test-browser.desktop\n' \
  >"$work/xdg/config/mimeapps.list"
# What WebKitWebDriver starts as "the browser": the demo script, with the mark, in a process
# group of its own as a terminal starts it (Ctrl-C goes to that group).
cat >"$work/demo-program" <<WRAP
#!/bin/sh
export $mark TMPDIR="$work/tmp" XDG_CONFIG_DIRS="$work/xdg/config:/etc/xdg" \\
  XDG_DATA_DIRS="$work/xdg/data:\${XDG_DATA_DIRS:-/usr/local/share:/usr/share}"
exec setsid "$root/scripts/run" --demo "\$@" >"\$HOMVALE_DEMO_TEST_LOG" 2>&1
WRAP
chmod +x "$work/demo-program"

# A desktop session's own bus and keychain, as a user's desktop has them (on the test's display):
# the keychain's login collection unlocked, as a login unlocks it. The demo run inside it must
# leave nothing in it. They do not carry the mark.
user_session_start() {
  mkdir -p "$work/user/home" "$work/user/runtime"
  chmod 700 "$work/user/runtime"
  rm -f "$work/user/address"
  dbus-daemon --session --nofork --print-address=3 3>"$work/user/address" >/dev/null 2>&1 &
  echo $! >"$work/user/bus.pid"
  local deadline=$((SECONDS + 20))
  until [ -s "$work/user/address" ] || [ $SECONDS -ge $deadline ]; do sleep 0.05; done
  user_bus=$(head -n1 "$work/user/address")
  [ -n "$user_bus" ] || fail "no bus for the desktop session"
  # Its own data folder too: the run's XDG_DATA_HOME holds the keyring the other tests fill.
  echo | env HOME="$work/user/home" XDG_DATA_HOME="$work/user/home/.local/share" \
    XDG_CONFIG_HOME="$work/user/home/.config" XDG_RUNTIME_DIR="$work/user/runtime" DBUS_SESSION_BUS_ADDRESS="$user_bus" \
    gnome-keyring-daemon --foreground --unlock --components=secrets >"$work/user/keyring.log" 2>&1 &
  echo $! >"$work/user/keyring.pid"
  until user_items >/dev/null 2>&1 || [ $SECONDS -ge $deadline ]; do sleep 0.1; done
  user_items >/dev/null || fail "the desktop session's keychain does not answer"
  [ -z "$(user_items)" ] || fail "the desktop session's keychain is not empty at the start: $(user_items)"
}
user_session_stop() {
  local f
  for f in keyring bus; do
    [ -s "$work/user/$f.pid" ] && kill -TERM "$(cat "$work/user/$f.pid")" 2>/dev/null
    rm -f "$work/user/$f.pid"
  done
  return 0
}
# The items of the desktop keychain's default collection, one object path a line; fails when
# the keychain does not answer.
user_items() {
  local collection
  collection=$(DBUS_SESSION_BUS_ADDRESS=$user_bus gdbus call --session --dest org.freedesktop.secrets \
    --object-path /org/freedesktop/secrets --method org.freedesktop.Secret.Service.ReadAlias default |
    grep -o "'/[^']*'" | tr -d "'") || return 1
  [ -n "$collection" ] && [ "$collection" != / ] || return 1
  DBUS_SESSION_BUS_ADDRESS=$user_bus gdbus call --session --dest org.freedesktop.secrets --object-path "$collection" \
    --method org.freedesktop.DBus.Properties.Get org.freedesktop.Secret.Collection Items |
    grep -o "'/[^']*'" | tr -d "'" || true
}
program_env() {  # $1: program pid, $2: variable
  tr '\0' '\n' <"/proc/$1/environ" | sed -n "s/^$2=//p"
}
# The labels of the tokens in the keychain on the program's own bus.
program_items() {  # $1: program pid
  DBUS_SESSION_BUS_ADDRESS=$(program_env "$1" DBUS_SESSION_BUS_ADDRESS) \
    secret-tool search --all service com.homvale.desktop 2>&1 | grep '^label = ' || true
}

driver_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
json_value() { python3 -c 'import json, sys; v = json.load(sys.stdin).get("value"); print(v if isinstance(v, str) else json.dumps(v))'; }
wd() {  # $1 method, $2 path under the driver, $3 JSON body
  curl -s -m 60 -X "$1" -H 'Content-Type: application/json' ${3:+--data "$3"} "http://127.0.0.1:$driver$2"
}
# A script run in the page (its text a JSON string body); prints the reply's value.
js() { wd POST "/session/$session/execute/sync" "{\"script\": $1, \"args\": []}" | json_value; }

# The demo script's own process: the marked process the driver started. (The browser's crash
# reporters leave their parent too, so a marked process whose parent is not marked may be one.)
script_pid() {  # $1: the driver's pid
  local p
  for p in $(marked); do
    [ "$(awk '{print $4}' "/proc/$p/stat" 2>/dev/null)" = "$1" ] && { echo "$p"; return 0; }
  done
  return 1
}

driven_case() {  # $1: how the demo ends, with the browser open; $2: "bare" (no display, no bus) or
  # "desktop" (the test's display, and a desktop session's bus with its keychain)
  local how=$1 kind=$2 log="$work/driven-$1-$2.log" driver_log="$work/driver-$1-$2.log" dpid session="" program="" spid=""
  local name="driven/$how/$kind"
  driver=$(driver_port)
  show_logs() { echo "--- demo"; cat "$log"; echo "--- driver"; cat "$driver_log"; } >&2
  local -a envs=(-u WAYLAND_DISPLAY)
  if [ "$kind" = desktop ]; then
    [ -n "${DISPLAY:-}" ] || fail "$name: no display (run under scripts/test-session)"
    user_session_start
    envs+=(DBUS_SESSION_BUS_ADDRESS="$user_bus" XDG_RUNTIME_DIR="$work/user/runtime")
  else
    envs+=(-u DISPLAY -u DBUS_SESSION_BUS_ADDRESS)
  fi
  # A process group of its own with Ctrl-C not ignored, which the demo script inherits.
  set -m
  env "${envs[@]}" HOMVALE_DEMO_TEST_LOG="$log" WebKitWebDriver --port="$driver" >"$driver_log" 2>&1 </dev/null &
  dpid=$!
  set +m
  echo "$dpid" >"$work/driver.pid"
  local deadline=$((SECONDS + 60))
  until wd GET /status 2>/dev/null | grep -q '"ready": *true' || [ $SECONDS -ge $deadline ]; do sleep 0.1; done
  local caps
  caps=$(python3 -c 'import json, sys; print(json.dumps({"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {"binary": sys.argv[1], "args": ["--automation"]}}}}))' "$work/demo-program")
  session=$(wd POST /session "$caps" | python3 -c 'import json, sys; print(json.load(sys.stdin).get("value", {}).get("sessionId", ""))' || true)
  [ -n "$session" ] || { show_logs; fail "$name: no WebDriver session on the demo"; }

  # Pairing from the first screen, nothing typed; the zone choice (the two writable zones) shows.
  deadline=$((SECONDS + 120))
  while [ "$(js '"return document.querySelector(\"h1\")?.textContent ?? \"\""')" != Homvale ]; do
    [ $SECONDS -lt $deadline ] || { show_logs; fail "$name: the first screen did not show"; }
    sleep 0.2
  done
  local button
  button=$(wd POST "/session/$session/element" '{"using": "xpath", "value": "//button[text()=\"Connecter cet ordinateur\"]"}' |
    python3 -c 'import json, sys; v = json.load(sys.stdin)["value"]; print(next(iter(v.values())) if "error" not in v else "")' || true)
  [ -n "$button" ] || { show_logs; fail "$name: no \"Connecter cet ordinateur\" button"; }
  wd POST "/session/$session/element/$button/click" '{}' >/dev/null
  # A generous limit: the browser starts from nothing on a virtual display.
  local zones=0
  deadline=$((SECONDS + 180))
  while zones=$(js '"return [...document.querySelectorAll(\".choice\")].filter(e => e.offsetParent !== null).length"'); [ "$zones" != 2 ]; do
    if [ $SECONDS -ge $deadline ]; then
      show_logs
      echo "--- the page: $(js '"return document.body.innerText"')" >&2
      fail "$name: pairing did not reach the zone choice ($zones zones shown)"
    fi
    sleep 0.2
  done
  program=$(program_pid) || { show_logs; fail "$name: no program"; }
  spid=$(script_pid "$dpid") || { show_logs; fail "$name: no demo script"; }
  # The token is in the demo's own keychain; in a desktop session the window is on its display.
  [ -n "$(program_items "$program")" ] || { show_logs; fail "$name: no token in the demo's keychain"; }
  if [ "$kind" = desktop ]; then
    [ "$(program_env "$program" DISPLAY)" = "$DISPLAY" ] ||
      fail "$name: the window is not on the session's display ($(program_env "$program" DISPLAY), not $DISPLAY)"
  fi
  if [ -d "$browser_dir" ]; then
    local p seen=""
    for p in $(marked); do case $(readlink "/proc/$p/exe" 2>/dev/null) in "$browser_dir"/*) seen=1 ;; esac; done
    [ -n "$seen" ] || { show_logs; describe $(marked) >&2; fail "$name: the browser the pairing opened is not running"; }
  fi

  local start end
  start=$(date +%s%N)
  case $how in
    quit)
      local id
      id=$(menu_call "$program" GetLayout 0 1 '["label"]' | grep -o "([0-9]*, {[^}]*'label': <'Quitter'>" | grep -o '^([0-9]*' | tr -d '(')
      start=$(date +%s%N)
      # The program may quit before it answers the call: not waited for.
      menu_call "$program" Event "$id" clicked '<"">' 0 >/dev/null 2>&1 & ;;
    ctrl-c) kill -INT -- "-$spid" ;;
    script-term) kill -TERM "$spid" ;;
    program-kill) kill -KILL "$program" ;;
  esac
  # The script returns within a few seconds (its promise is three, the bound leaves room for a
  # busy machine), and once it has, nothing it started is left (the browser among it).
  deadline=$((SECONDS + 60))
  while [ -e "/proc/$spid" ] && [ "$(awk '{print $3}' "/proc/$spid/stat" 2>/dev/null)" != Z ] &&
    [ $SECONDS -lt $deadline ]; do sleep 0.05; done
  end=$(date +%s%N)
  local ms=$(((end - start) / 1000000)) left
  left=$(marked)
  if [ -n "$left" ]; then
    show_logs
    describe $left >&2
    fail "$name: processes still running after the script returned"
  fi
  if [ "$kind" = desktop ]; then
    local items
    items=$(user_items) || fail "$name: the desktop session's keychain does not answer"
    [ -z "$items" ] || { show_logs; fail "$name: the demo left items in the desktop session's keychain: $items"; }
    user_session_stop
  fi
  wd DELETE "/session/$session" >/dev/null 2>&1 || true
  kill -TERM -- "-$dpid" 2>/dev/null || true
  wait "$dpid" 2>/dev/null || true
  [ -z "$(ls -A "$work/tmp")" ] || { show_logs; fail "$name: folders left behind: $(ls -A "$work/tmp")"; }
  [ "$ms" -le 6000 ] || { show_logs; fail "$name: the demo took $ms ms to end"; }
  echo "ok: $name, paired, ended in $ms ms"
}

if [ $# -ge 4 ]; then
  clean=0
  for i in $(seq 1 "$4"); do
    if (driven_case "$3" "${5:-bare}"); then clean=$((clean + 1)); fi
    stop_driver || true
    user_session_stop
    left=$(marked)
    # shellcheck disable=SC2086
    [ -z "$left" ] || kill -KILL $left 2>/dev/null || true
    # A browser left writing may still add files for a moment.
    rm -rf "${work:?}/tmp/"* 2>/dev/null || rm -rf "${work:?}/tmp/"* || true
    echo "run $i: $clean clean"
  done
  echo "driven/$3/${5:-bare}: $clean of $4 clean"
  [ "$clean" = "$4" ]
  exit
fi
for how in quit program-term program-kill ctrl-c script-term; do run_case "$how" session; done
for how in quit ctrl-c script-term; do run_case "$how" bare; done
for how in quit ctrl-c script-term program-kill; do driven_case "$how" bare; done
for how in quit ctrl-c script-term program-kill; do driven_case "$how" desktop; done
echo "demo run checks passed"
