#!/usr/bin/env bash
# Soak (not a test): about 60 s of sending through a PulseAudio null sink while one core is kept
# busy, recorded from the sink's monitor. Counts breaks inside elements and cut first elements.
# Usage: scripts/soak.sh [BUILD_DIR] (default: build). Figures go to standard output.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$root/scripts/lib/services.sh"
build=${1:-$root/build}
send=$build/src/main/clatterbox-send
[ -x "$send" ] || { echo "no $send: build first" >&2; exit 1; }

work=$(mktemp -d /tmp/clatterbox-soak.XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  stop_services
  if [ -n "${SOAK_KEEP:-}" ]; then cp "$work/soak.raw" "$SOAK_KEEP"; fi
  rm -rf "$work"
}
trap cleanup EXIT
export CLATTERBOX_CONFIG=$work/settings.json

start_sound_server
# A desktop's sound server runs with real-time priority (RealtimeKit); so does this one, so that
# a busy machine starves neither it nor the sender.
chrt -a -r -p 10 "${service_pids[-1]}" >/dev/null 2>&1 || echo "(sound server left without real-time priority)" >&2
parec -d nullsink.monitor --latency-msec=10 --format=s16le --rate=48000 --channels=1 >"$work/soak.raw" &
pids+=($!)
sleep 2
# One core busy for the whole soak.
(while :; do :; done) &
pids+=($!)

# Runs of three words (about 8.6 s each at 20 wpm) with a second of silence between them, so each
# run's first element starts a fresh stream.
text="paris paris paris"
start=$(date +%s)
runs=0
while [ $(( $(date +%s) - start )) -lt 58 ]; do
  "$send" "$text" 2>/dev/null
  runs=$((runs + 1))
  sleep 1
done
sleep 0.5
echo "soak: $runs runs in $(( $(date +%s) - start )) s, load $(cut -d' ' -f1-3 /proc/loadavg)"
status=0
/usr/bin/python3 "$root/tools/morse_analysis.py" "$work/soak.raw" --runs --expect "PARIS PARIS PARIS" \
  --wpm 20 --tone 650 --json "$work/soak.json" || status=$?
/usr/bin/python3 - "$work/soak.json" "$runs" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))
runs = r["runs"]
breaks = sum(x["breaks"] for x in runs)
cut = sum(1 for x in runs if x["cut_first_element"])
wrong = sum(1 for x in runs if " ".join(x["text"].split()) != "PARIS PARIS PARIS")
print(f"soak: {len(runs)} runs found (sent {sys.argv[2]}), breaks inside elements {breaks}, "
      f"cut first elements {cut}, runs decoded wrong {wrong}, dropouts {len(r['dropouts'])}")
print(f"soak: worst timing errors ms {r['worst_ms']}, tone {r['tone_hz']} Hz")
PY
exit $status
