#!/usr/bin/env bash
# The soak by hand: about 60 s of clatterbox-send under busy loops as an ordinary user, counting
# holes and elements off (tests/e2e/soak.py, which the e2e_soak test runs too).
# Usage: scripts/soak.sh [--priority rtkit|none|windows] [--busy N] [--cpus N] [--seconds S]
#          [--server pipewire] [--windows DIR] [--latency-ms MS] [--wasapi-periods N]
#          [--wine-audio alsa|pulse] [BUILD_DIR]          (--help says what each does)
exec /usr/bin/python3 "$(dirname "${BASH_SOURCE[0]}")/../tests/e2e/soak.py" "$@"
