#!/bin/sh
# The emulator CTest runs the Windows test programs through (their runs and their listing):
#   wine-run.sh DEFAULT_PREFIX PROGRAM.exe ARGS...
# Wine runs in WINEPREFIX, or in DEFAULT_PREFIX (the build tree's own) when that is not set.
#
# Wine's server and the services it starts keep the standard output and error of the Wine process
# that started them. CTest waits until a test's pipes are closed, so the test that happened to
# start them would last until the server ends. The first run here therefore starts the server
# and its services with no pipe of ours, under a lock (tests may run in parallel), and the server
# stays 10 s after the last program for the next one.
set -eu
WINEPREFIX=${WINEPREFIX:-$1}
shift
# No .NET or HTML engine: creating the prefix would otherwise offer to download them.
export WINEPREFIX WINEARCH="${WINEARCH:-win64}" WINEDEBUG="${WINEDEBUG:--all}" \
  WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
# The server needs the prefix's folder; wineboot fills an empty one (about 700 MB, several seconds).
mkdir -p "$WINEPREFIX"
(
  flock 9
  # Fails when a server already runs in this prefix: then its services run too. Neither keeps the
  # lock's descriptor, or the lock would last as long as the server.
  if wineserver -p10 </dev/null >/dev/null 2>&1 9>&-; then
    wine wineboot </dev/null >/dev/null 2>&1 9>&-
    # The window's fonts come from Windows' Segoe UI, Segoe UI Symbol and Consolas, which Wine has
    # not got: Debian's DejaVu Sans, Noto Sans Symbols2 and DejaVu Sans Mono stand in under their
    # file names, as the end-to-end tests give them (tests/e2e/wine.py).
    fonts=$WINEPREFIX/drive_c/windows/Fonts
    mkdir -p "$fonts"
    for font in segoeui.ttf=dejavu/DejaVuSans.ttf seguisym.ttf=noto/NotoSansSymbols2-Regular.ttf \
                consola.ttf=dejavu/DejaVuSansMono.ttf; do
      [ -f "$fonts/${font%%=*}" ] || cp "/usr/share/fonts/truetype/${font#*=}" "$fonts/${font%%=*}"
    done
  fi
) 9>"$WINEPREFIX/.clatterbox-wine-run.lock"
exec wine "$@"
