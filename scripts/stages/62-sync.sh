#!/usr/bin/env bash
# The window against the ear, measured from outside under Xvfb with a PulseAudio null sink
# (tools/sync_probe.py polls the key lamp's pixel while it records the sink's monitor, one
# monotonic clock for both): the lamp lights and goes dark with the tone's 50 % points, a key
# press is heard within 100 ms, and when the sound server dies mid-send the error line is printed
# once and the sending keeps its pace. Timing through a sound server on a busy machine: every
# check makes up to three announced attempts; a fault of ours fails all of them.
set -euo pipefail
source "$(dirname "$0")/../lib/common.sh"
source "$root/scripts/lib/services.sh"
build=${CLATTERBOX_BUILD:-$root/build}
build_tree "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null

bin=$build/src/main/clatterbox
probe=("/usr/bin/python3" "$root/tools/sync_probe.py")
work=$(mktemp -d /tmp/clatterbox-sync.XXXXXX)
app=""
cleanup() {
  stop_app
  stop_services
  rm -rf "$work"
}
trap cleanup EXIT
failed=0
fail() { echo "FAIL: $*" >&2; failed=1; }
pass() { echo "ok: $*"; }

# Measured with the same probe on this machine before the window showed the key as heard.
BEFORE="lamp vs tone median -19.2 ms (lit -20.0, dark -18.7), edges -38.5 to +29.0 ms; key press to tone 54-90 ms (median 73.5)"
LAMP_MEDIAN_MS=8      # |median| of window minus tone
LAMP_EDGE_MS=17       # every edge: one frame at 60 Hz
LAMP_EDGES=56         # "paris paris": 28 dots and dashes, each lit and dark
KEY_TO_TONE_MS=100
PACE_SHARE=0.03       # after a lost device: the dashes and gaps together within 3 % of 180 ms each

echo "before (window showing the key when rendered): $BEFORE"
start_display
start_sound_server
pulse_pid=${service_pids[-1]}
export CLATTERBOX_CONFIG=$work/settings.json

# window_of PID: the visible window of that process (waits up to 20 s).
window_of() {
  local pid=$1 wid
  for _ in $(seq 200); do
    for wid in $(xdotool search --onlyvisible --class clatterbox 2>/dev/null); do
      [ "$(xdotool getwindowpid "$wid" 2>/dev/null)" = "$pid" ] && { echo "$wid"; return 0; }
    done
    sleep 0.1
  done
  return 1
}

# start_app: a fresh window (any earlier one closed first); sets app and wid.
start_app() {
  stop_app
  "$bin" >"$work/app.out" 2>"$work/app.err" &
  app=$!
  wid=$(window_of "$app") || { echo "no window" >&2; return 1; }
  xdotool windowfocus --sync "$wid" 2>/dev/null || xdotool windowfocus "$wid"
  sleep 1
}
stop_app() {
  [ -n "$app" ] && { kill "$app" 2>/dev/null || true; wait "$app" 2>/dev/null || true; }
  app=""
}

# json FILE EXPR: a value from the probe's JSON.
json() { /usr/bin/python3 -c "import json,sys; d=json.load(open(sys.argv[1])); print($2)" "$1"; }

# --- lamp against tone ---------------------------------------------------------------------
lamp_ok() {
  local out=$work/lamp.json
  start_app || return 1
  "${probe[@]}" lamp "$wid" --text "paris paris" --seconds 9 --json "$out" >/dev/null || return 1
  echo "lamp vs tone (window minus tone): $(json "$out" 'd["lamp"]'); lit: $(json "$out" 'd["lamp_rise"]'); dark: $(json "$out" 'd["lamp_fall"]'); lever contact (past half its swing): $(json "$out" 'd.get("lever_contact")')"
  json "$out" "int(d['lamp']['count'] == $LAMP_EDGES and d['lamp']['unmatched'] == 0 and abs(d['lamp']['median_ms']) <= $LAMP_MEDIAN_MS and max(abs(d['lamp']['min_ms']), abs(d['lamp']['max_ms'])) <= $LAMP_EDGE_MS)" | grep -qx 1
}

# --- key press to tone ---------------------------------------------------------------------
keystroke_ok() {
  local out=$work/key.json
  start_app || return 1
  "${probe[@]}" keystroke "$wid" --count 5 --json "$out" >/dev/null || return 1
  echo "key press to tone (xdotool key to the first 50 % point): $(json "$out" 'd["latency"]') all: $(json "$out" 'd["latencies_ms"]')"
  json "$out" "int(d['heard'] == d['presses'] and d['latency']['max_ms'] < $KEY_TO_TONE_MS)" | grep -qx 1
}

# attempts NAME CHECK: up to three attempts, each announced after the first.
attempts() {
  local name=$1 check=$2 i
  for i in 1 2 3; do
    [ "$i" -gt 1 ] && echo "retrying $name (attempt $i of 3): the sound server or the machine may have been busy"
    if "$check"; then pass "$name"; return 0; fi
  done
  fail "$name"
}

# --- the sound server dies mid-send -----------------------------------------------------------
# Ten T at 20 wpm: dashes of 180 ms and letter gaps of 180 ms. The server is killed 1 s in; the
# lamp keeps that pace on the silent clock (SDL's own schedule for a lost device, which drove the
# sending before, runs about 6 % fast and drifts with the load), and stderr has the one error
# line. Last: the server stays dead.
lost_device_ok() {
  local out=$work/pace.json
  start_app || return 1
  "${probe[@]}" pace "$wid" --text "tttttttttt" --seconds 4.5 --then-after 1 \
    --then "kill -9 $pulse_pid" --json "$out" >/dev/null || return 1
  sleep 0.5
  echo "after the sound server was killed: lamp lit $(json "$out" 'd["lit_ms"]') ms, dark $(json "$out" 'd["dark_ms"]') ms; stderr: $(tr '\n' '|' <"$work/app.err")"
  [ "$(cat "$work/app.err")" = "clatterbox: sound error: audio device removed" ] || return 1
  # Each stretch is one frame-paced picture late or early at either end; the pace is their sum.
  json "$out" "int(len(d['lit_ms']) >= 4 and all(abs(v - 180) <= 3 * $LAMP_EDGE_MS for v in d['lit_ms'] + d['dark_ms']) and abs(sum(d['lit_ms'] + d['dark_ms'][:len(d['lit_ms']) - 1]) / ((2 * len(d['lit_ms']) - 1) * 180) - 1) <= $PACE_SHARE)" | grep -qx 1
}

attempts "lamp lights and goes dark with the tone" lamp_ok
attempts "key press heard within $KEY_TO_TONE_MS ms" keystroke_ok
if lost_device_ok; then
  pass "lost sound server: one error line, the sending keeps its pace"
else
  # The server is gone after the first attempt: a new one for each retry.
  for i in 2 3; do
    echo "retrying the lost sound server (attempt $i of 3): the machine may have been busy"
    start_sound_server
    pulse_pid=${service_pids[-1]}
    if lost_device_ok; then pass "lost sound server: one error line, the sending keeps its pace"; break; fi
    [ "$i" = 3 ] && fail "lost sound server"
  done
fi
stop_app
exit "$failed"
