#!/usr/bin/env bash
# Screenshots of the real window under Xvfb (1080x720 and the minimum 760x520; idle, sending,
# paused) saved in build/screens/, and a check that while dashes are sent the key lamp's red and
# the paddle's amber appear on screen and that neither shows while idle; in the idle ones every
# separator is one crisp pixel (scripts/lib/separator_check.py).
set -euo pipefail
source "$(dirname "$0")/../lib/common.sh"
source "$root/scripts/lib/services.sh"

# The tree of stage 10; SCREENS_BUILD_DIR points a developer's run at another tree.
tree=${SCREENS_BUILD_DIR:-$root/build}
build_tree "$tree" -DCMAKE_BUILD_TYPE=RelWithDebInfo
bin="$tree/src/main/clatterbox"
out="$tree/screens"
rm -rf "$out"
mkdir -p "$out"
work=$(mktemp -d /tmp/clatterbox-screens.XXXXXX)
app_pid=""
cleanup() {
  if [ -n "$app_pid" ]; then kill "$app_pid" 2>/dev/null || true; wait "$app_pid" 2>/dev/null || true; fi
  stop_services
  rm -rf "$work"
}
trap cleanup EXIT

start_display
export CLATTERBOX_NO_SOUND=1 CLATTERBOX_CONFIG="$work/settings.json"
"$bin" >"$work/stdout.log" 2>"$work/stderr.log" &
app_pid=$!
wid=$(timeout 20 xdotool search --sync --onlyvisible --class clatterbox | head -n 1)
[ -n "$wid" ] || { echo "no clatterbox window" >&2; cat "$work/stderr.log" >&2; exit 1; }
xdotool windowfocus --sync "$wid" 2>/dev/null || xdotool windowfocus "$wid"
sleep 0.5

shot() { import -window "$wid" "$out/$1.png"; }

# colours FILE: prints "lamp paddle" - pixels near the lamp's red anywhere, and pixels near AMBER
# inside the "Paddles" card (right of the "On the air" card, above the tape).
colours() {
  local size
  size=$(identify -format '%w %h' "$1")
  convert "$1" -depth 8 rgb:- | /usr/bin/python3 -c '
import sys, numpy as np
w, h = map(int, sys.argv[1:3])
img = np.frombuffer(sys.stdin.buffer.read(), np.uint8).reshape(h, w, 3).astype(int)
def near(rgb, part):
    return int((np.abs(part - np.array(rgb)).max(axis=2) <= 12).sum())
paddles = min(max(0.42 * (w - 24), 300), 460)
top_panel_max = 140  # the top panel wraps to at most three lines at the minimum width
card_left = int(w - 12 - paddles)
part = img[: top_panel_max + 230 + 12, card_left : w - 12]
print(near((255, 72, 48), img), near((255, 184, 64), part))
' $size
}

fail=0
check_idle() {
  local lamp paddle
  read -r lamp paddle < <(colours "$out/$1.png")
  echo "$1: lamp red $lamp px, paddle amber $paddle px" >&2
  if [ "$lamp" -ne 0 ] || [ "$paddle" -ne 0 ]; then
    echo "FAIL: $1 shows the lit lamp or a lit paddle while idle" >&2
    fail=1
  fi
}

# The panel edges and the separators of the controls and the status line: one crisp pixel each.
check_separators() {
  if ! /usr/bin/python3 "$root/scripts/lib/separator_check.py" "$out/$1.png" | sed "s/^/$1: /" >&2; then
    fail=1
  fi
}

# Sends a run of dashes, takes screenshots while they sound (the lamp blinks with every dash) and
# checks that one of them has the lit lamp and one the lit DAH paddle; then stops the sending.
check_dashes() {
  local tag=$1 lamp_seen=0 paddle_seen=0 lamp paddle i
  # Eight zeros, five dashes each: about ten seconds at 20 wpm, longer than the screenshots take.
  xdotool type --delay 20 "00000000"
  sleep 0.3
  for i in $(seq 1 8); do
    shot "$tag-sending-$i"
    read -r lamp paddle < <(colours "$out/$tag-sending-$i.png")
    echo "$tag-sending-$i: lamp red $lamp px, paddle amber $paddle px" >&2
    [ "$lamp" -gt 100 ] && lamp_seen=1
    [ "$paddle" -gt 20 ] && paddle_seen=1
  done
  xdotool key Escape
  sleep 0.3
  if [ $lamp_seen -eq 0 ] || [ $paddle_seen -eq 0 ]; then
    echo "FAIL: $tag: while dashes were sent, lamp seen $lamp_seen, paddle seen $paddle_seen" >&2
    fail=1
  fi
}

# Clicks the Pause button (the first item of the top panel, 10 points in from the corner).
pause() {
  xdotool mousemove --window "$wid" 58 24 click 1
  sleep 0.3
  shot "$1-paused"
  xdotool mousemove --window "$wid" 58 24 click 1   # Resume
  xdotool mousemove --window "$wid" 400 400            # away from the buttons' tooltips
  xdotool key Escape
  sleep 0.2
}

for size in "1080 720" "760 520"; do
  set -- $size
  tag="$1x$2"
  xdotool windowsize --sync "$wid" "$1" "$2" 2>/dev/null || xdotool windowsize "$wid" "$1" "$2"
  sleep 0.5
  # Wiggle the pointer over an empty spot so the window draws at its new size.
  xdotool mousemove --window "$wid" 400 400
  sleep 0.3
  shot "$tag-idle"
  check_idle "$tag-idle"
  check_separators "$tag-idle"
  check_dashes "$tag"
  xdotool type --delay 20 "cq cq de clatterbox"
  pause "$tag"
  sleep 1.5
  shot "$tag-stopped"
  check_idle "$tag-stopped"
  check_separators "$tag-stopped"
done

echo "screenshots in $out" >&2
exit $fail
