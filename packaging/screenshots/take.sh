#!/usr/bin/env bash
# Takes packaging/screenshots/main.png, the screenshot in the AppStream metainfo: the real window
# at its first size (1080x720) under Xvfb, while it sends some typed text, without sound.
# Usage: packaging/screenshots/take.sh [PROGRAM]   (default: build/bin/clatterbox)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
source "$root/scripts/lib/services.sh"
program=${1:-$root/build/bin/clatterbox}
out=$root/packaging/screenshots/main.png

work=$(mktemp -d /tmp/clatterbox-shot.XXXXXX)
pid=""
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  stop_services
  rm -rf "$work"
}
trap cleanup EXIT

start_display
CLATTERBOX_NO_SOUND=1 CLATTERBOX_CONFIG="$work/settings.json" "$program" >"$work/log" 2>&1 &
pid=$!
window=$(timeout 30 xdotool search --sync --onlyvisible --class '^clatterbox$' | head -n1)
xdotool windowfocus --sync "$window" 2>/dev/null || true
sleep 0.5
# A typical first exchange; at 20 wpm the first words are on the tape by the time of the shot.
xdotool type --delay 40 --window "$window" "cq cq de dl1abc dl1abc k  "
sleep 5.3
xdotool type --delay 40 --window "$window" "tnx fer call ur rst 599 "
sleep 1.1
# A picture with the key down shows the lamp, the lit symbol and a swung lever: take a few and keep
# the first whose key lamp (right of the "On the air" card's title row) is lit red.
for _ in $(seq 40); do
  import -window "$window" "$work/shot.png"
  lamp=$(convert "$work/shot.png" -format '%[fx:int(255*p{581,108}.r)] %[fx:int(255*p{581,108}.g)]' info:)
  read -r red green <<<"$lamp"
  [ "$red" -gt 200 ] && [ "$green" -lt 120 ] && break
  sleep 0.03
done
convert "$work/shot.png" -strip -define png:compression-level=9 "$out"
identify -format 'packaging/screenshots/main.png: %wx%h, %b\n' "$out"
