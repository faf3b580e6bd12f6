#!/usr/bin/env bash
# The window end to end under Xvfb with a PulseAudio null sink: it opens with the dark panel
# colours, typed "paris" is heard (recorded from the sink's monitor and measured by
# tools/morse_analysis.py), Escape stops a long text, loading writes no settings file, and closing
# the window as a window manager does ends with status 0. Then the display failures: OpenGL
# failing hands over to a --direct3d copy on Vulkan; both failing shows the box and exits 1 with
# the "Error: " line; without any display, the same without a box.
set -euo pipefail
source "$(dirname "$0")/../lib/common.sh"
source "$root/scripts/lib/services.sh"
# The tree that stage 10 builds (CLATTERBOX_BUILD names another one, for working on this stage).
build=${CLATTERBOX_BUILD:-$root/build}
build_tree "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null

bin=$build/src/main/clatterbox
x11=("/usr/bin/python3" "$root/scripts/lib/x11_tool.py")
analyse=("/usr/bin/python3" "$root/tools/morse_analysis.py")
work=$(mktemp -d /tmp/clatterbox-window.XXXXXX)
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  stop_services
  rm -rf "$work"
}
trap cleanup EXIT
failed=0
fail() { echo "FAIL: $*" >&2; failed=1; }
pass() { echo "ok: $*"; }

start_display
start_sound_server
export CLATTERBOX_CONFIG=$work/config/settings.json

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

# has_colour WID X Y R G B: the window's pixel at (X, Y) is that colour (within 2).
has_colour() {
  local got
  got=$("${x11[@]}" pixel "$1" "$2" "$3")
  read -r r g b <<<"$got"
  [ $((r - $4)) -le 2 ] && [ $(($4 - r)) -le 2 ] && [ $((g - $5)) -le 2 ] && [ $(($5 - g)) -le 2 ] &&
    [ $((b - $6)) -le 2 ] && [ $(($6 - b)) -le 2 ] && return 0
  echo "pixel ($2, $3) is $got, expected $4 $5 $6" >&2
  return 1
}

# dark_panels WID LABEL: top and bottom panels in PANEL_FILL, the central panel's margin in
# CENTRAL_FILL (window coordinates of a 1080 x 720 window).
dark_panels() {
  local wid=$1
  import -window "$wid" "$work/$2.png"
  [ -n "${CLATTERBOX_KEEP_SHOTS:-}" ] && cp "$work/$2.png" "$CLATTERBOX_KEEP_SHOTS/"
  has_colour "$wid" 4 4 28 31 37 && has_colour "$wid" 4 716 28 31 37 && has_colour "$wid" 4 400 18 20 24
}

# rms_after FILE SECONDS: RMS level of a raw s16le stereo 48 kHz recording from SECONDS on.
rms_after() {
  /usr/bin/python3 - "$1" "$2" <<'PY'
import sys, numpy as np
x = np.fromfile(sys.argv[1], "<i2").astype(float) / 32768
x = x[int(float(sys.argv[2]) * 48000) * 2:]
print(f"{np.sqrt(np.mean(x * x)) if x.size else 0:.5f}")
PY
}

# --- OpenGL: colours, typing heard, Escape, no settings written, closing -------------------
"$bin" >"$work/gl.out" 2>"$work/gl.err" &
app=$!
pids+=("$app")
wid=$(window_of "$app") || { cat "$work/gl.err" >&2; echo "FAIL: no window" >&2; exit 1; }
xdotool windowfocus --sync "$wid" 2>/dev/null || xdotool windowfocus "$wid"
sleep 0.5
[ "$(xdotool getwindowname "$wid")" = "Clatterbox" ] && pass "title" || fail "window title"
xprop -id "$wid" WM_CLASS | grep -q '"clatterbox", "clatterbox"' && pass "application id" ||
  fail "WM_CLASS is $(xprop -id "$wid" WM_CLASS)"
dark_panels "$wid" opengl && pass "dark panel colours (OpenGL)" || fail "panel colours (OpenGL)"

# A new stream on an idle null sink stalls up to 2 s: the recorder starts 2 s ahead.
parec -d nullsink.monitor --latency-msec=10 --format=s16le --rate=48000 --channels=2 \
  --file-format=wav "$work/paris.wav" &
rec=$!
pids+=("$rec")
sleep 2
xdotool type --delay 30 paris
sleep 4.5  # PARIS at 20 wpm: 43 units of 60 ms
kill "$rec"; wait "$rec" 2>/dev/null || true
"${analyse[@]}" "$work/paris.wav" --expect PARIS --wpm 20 --tone 650 >"$work/paris.txt" 2>&1 &&
  pass "typed paris is heard" || { cat "$work/paris.txt" >&2; fail "typed paris"; }

parec -d nullsink.monitor --latency-msec=10 --format=s16le --rate=48000 --channels=2 \
  --raw "$work/escape.raw" &
rec=$!
pids+=("$rec")
sleep 2
xdotool type --delay 10 "paris paris paris paris"
sleep 1.5
xdotool key Escape
sleep 2.5
kill "$rec"; wait "$rec" 2>/dev/null || true
during=$(rms_after "$work/escape.raw" 2.5)
after=$(rms_after "$work/escape.raw" 5)
echo "escape: level while sending $during, from 1 s after Escape $after"
if [ "$(echo "$during > 0.05 && $after < 0.001" | bc -l)" = 1 ]; then
  pass "Escape stops a long text"
else
  fail "Escape: level $during before, $after after"
fi

[ ! -e "$CLATTERBOX_CONFIG" ] && pass "no settings file written" || fail "a settings file was written"
"${x11[@]}" close "$wid"
status=0
timeout 10 tail --pid="$app" -f /dev/null || true
wait "$app" || status=$?
[ "$status" = 0 ] && pass "WM_DELETE_WINDOW closes with status 0" || fail "close status $status"
grep -q . "$work/gl.err" && { echo "stderr:" >&2; cat "$work/gl.err" >&2; fail "unexpected stderr"; }

# --- OpenGL fails: the --direct3d copy opens the window on Vulkan ---------------------------
MESA_GL_VERSION_OVERRIDE=2.1 "$bin" >"$work/vk.out" 2>"$work/vk.err" &
first=$!
pids+=("$first")
status=0
wait "$first" || status=$?
[ "$status" = 0 ] && pass "OpenGL failure: first process exits 0" || fail "first process status $status"
copy=""
for _ in $(seq 200); do
  for w in $(xdotool search --onlyvisible --class clatterbox 2>/dev/null); do
    copy=$(xdotool getwindowpid "$w" 2>/dev/null) && wid=$w && break 2
  done
  sleep 0.1
done
if [ -n "$copy" ]; then
  pids+=("$copy")
  args=$(tr '\0' ' ' <"/proc/$copy/cmdline")
  [ "$args" = "$(readlink -f "$bin") --direct3d " ] && pass "second process: $args" ||
    fail "second process arguments: $args"
  sleep 0.5
  dark_panels "$wid" vulkan && pass "dark panel colours (Vulkan)" || fail "panel colours (Vulkan)"
  "${x11[@]}" close "$wid"
  timeout 10 tail --pid="$copy" -f /dev/null && pass "Vulkan window closes" || fail "Vulkan close"
else
  fail "no --direct3d window"; cat "$work/vk.err" >&2
fi
grep -q . "$work/vk.err" && { cat "$work/vk.err" >&2; fail "unexpected stderr (Vulkan)"; }

# --- Both fail: box, "Error: " line, status 1 ------------------------------------------------
export_both=(env MESA_GL_VERSION_OVERRIDE=2.1 VK_ICD_FILENAMES=/nonexistent.json)
# dismiss_box LABEL: finds the message box by its title and presses Return in it. SDL gives the
# box a UTF-8 WM_NAME that xdotool's name search does not read, and no class: xwininfo lists it
# as "Clatterbox": () where the main window shows its class.
dismiss_box() {
  local box=""
  for _ in $(seq 200); do
    box=$(xwininfo -root -tree | awk '/"Clatterbox": \(\)/ {print $1; exit}')
    [ -n "$box" ] && break
    sleep 0.1
  done
  [ -n "$box" ] || return 1
  sleep 0.3
  import -window "$box" "$work/box-$1.png"
  [ -n "${CLATTERBOX_KEEP_SHOTS:-}" ] && cp "$work/box-$1.png" "$CLATTERBOX_KEEP_SHOTS/"
  xdotool windowfocus "$box" 2>/dev/null || true
  xdotool key Return
}
"${export_both[@]}" "$bin" --direct3d >"$work/none.out" 2>"$work/none.err" &
d3d=$!
pids+=("$d3d")
dismiss_box direct && pass "error box shown and dismissed" || fail "no error box"
status=0
wait "$d3d" || status=$?
[ "$status" = 1 ] && pass "Direct3D failure exits 1" || fail "Direct3D failure status $status"
grep -q '^Error: ' "$work/none.err" && pass "\"Error: \" line" || fail "no Error line"

# The first process of the same failure hands over (status 0); its copy shows the box and writes
# the line to the inherited stderr.
"${export_both[@]}" "$bin" >"$work/both.out" 2>"$work/both.err" &
first=$!
pids+=("$first")
status=0
wait "$first" || status=$?
[ "$status" = 0 ] && pass "both failing: first process exits 0" || fail "first status $status"
dismiss_box copy || fail "no box from the copy"
for _ in $(seq 50); do grep -q '^Error: ' "$work/both.err" && break; sleep 0.1; done
grep -q '^Error: ' "$work/both.err" && pass "copy wrote the Error line" || fail "copy's Error line"

# --- No display at all: the same without a box -----------------------------------------------
status=0
env -u DISPLAY "$bin" --direct3d >"$work/nodisp.out" 2>"$work/nodisp.err" || status=$?
[ "$status" = 1 ] && grep -q '^Error: ' "$work/nodisp.err" &&
  pass "no display: status 1 and $(grep '^Error: ' "$work/nodisp.err")" ||
  fail "no display: status $status, stderr $(cat "$work/nodisp.err")"
status=0
env -u DISPLAY "$bin" >"$work/nodisp1.out" 2>"$work/nodisp1.err" || status=$?
for _ in $(seq 50); do grep -q '^Error: ' "$work/nodisp1.err" && break; sleep 0.1; done
[ "$status" = 0 ] && grep -q '^Error: ' "$work/nodisp1.err" &&
  pass "no display: first exits 0, copy reports" || fail "no display first: status $status"
xwininfo -root -tree | grep -q '"Clatterbox"' && fail "a window or box is left on the display" ||
  pass "no display: no box and no window anywhere"

exit $failed
