#!/usr/bin/env bash
# Soak under load (scripts/soak.sh): 60 s of clatterbox-send at 20 wpm with two busy loops, sent by
# an ordinary user through a sound server with real-time priority, in two set-ups:
#   (a) RealtimeKit and the system bus running, as on every desktop: the audio thread must get
#       real-time priority through them, and then no element may break: no hole, every mark and
#       gap within 0.5 ms, every run decoded exactly. One retry, announced, for a stall of the
#       sound server; a fault of ours fails both attempts. The same through PipeWire's PulseAudio
#       server is printed.
#   (b) no priority granted at all: the figures are printed (holes, elements off, what was heard);
#       with nothing to lift the audio thread above the busy loops, breaks there are the machine's
#       scheduling and are reported, not failed, unless the sender itself fails.
set -euo pipefail
source "$(dirname "$0")/../lib/common.sh"
build_tree "$root/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null

failed=0
log=$(mktemp /tmp/clatterbox-soak-stage.XXXXXX)
trap 'rm -f "$log"' EXIT

# strict LABEL SOAK-ARGS...: must hold; one retry, announced.
strict() {
  local label=$1 attempt
  shift
  for attempt in 1 2; do
    "$root/scripts/soak.sh" "$@" "$root/build" && return 0
    [ "$attempt" = 1 ] && echo "(soak $label: attempt 1 failed, trying once more)" >&2
  done
  echo "FAIL: soak $label" >&2
  failed=1
}
strict "with RealtimeKit" --priority rtkit

# report LABEL SOAK-ARGS...: figures printed; fails only when the soak could not run.
report() {
  local label=$1 status=0
  shift
  "$root/scripts/soak.sh" "$@" "$root/build" | tee "$log" || status=${PIPESTATUS[0]}
  if ! grep -q '^soak: .* runs heard of' "$log"; then
    echo "FAIL: soak $label did not run" >&2
    failed=1
  elif [ "$status" != 0 ]; then
    echo "(soak $label: the breaks above are reported, not failed)"
  fi
}
# PipeWire 0.3.65 under this load now and then drops about 55 ms inside an element gap while
# every thread on the path has real-time priority: reported until its cause is known.
report "with RealtimeKit through PipeWire" --priority rtkit --server pipewire
# Nothing lifts the audio thread above the busy loops here: breaks are the machine's scheduling.
report "without priority" --priority none
exit $failed
