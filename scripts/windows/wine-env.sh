# Wine for the Windows tests; source it. The prefix lives in the build cache (it takes ~700 MB and
# ~4 s to create), Wine's debug chatter is off, and wine_start runs Wine's server outside any pipe
# of the caller: a server started from inside ctest inherits ctest's output pipe and ctest then
# waits for it forever. Call wine_stop from an EXIT trap. Set DISPLAY before wine_start.
wine_cache=${CLATTERBOX_WIN_CACHE:-$HOME/.cache/clatterbox-win}
export WINEPREFIX=$wine_cache/wineprefix
export WINEARCH=win64
export WINEDEBUG=-all
# No .NET or HTML engine: creating the prefix would otherwise offer to download them.
export WINEDLLOVERRIDES="mscoree,mshtml="

wine_start() {
  wineserver -k >/dev/null 2>&1 || true
  wineserver -p </dev/null >/dev/null 2>&1 || true  # non-zero when one already runs
  wine wineboot </dev/null >/dev/null 2>&1 || { echo "wineboot failed" >&2; return 1; }
  # Without a window manager Wine waits 2 s on every window it closes unless it manages them.
  wine reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /d N /f </dev/null >/dev/null 2>&1
}

wine_stop() {
  wineserver -k >/dev/null 2>&1 || true
}

# Windows has Segoe UI, Segoe UI Symbol and Consolas, which the window's fonts come from; Wine has
# none of them. The tests put Debian's DejaVu Sans, Noto Sans Symbols2 and DejaVu Sans Mono in the
# prefix under those file names, so the window draws its symbols as on Windows instead of falling
# back to ImGui's built-in font.
wine_install_fonts() {
  local fonts=$WINEPREFIX/drive_c/windows/Fonts
  mkdir -p "$fonts"
  cp -f /usr/share/fonts/truetype/dejavu/DejaVuSans.ttf "$fonts/segoeui.ttf"
  cp -f /usr/share/fonts/truetype/noto/NotoSansSymbols2-Regular.ttf "$fonts/seguisym.ttf"
  cp -f /usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf "$fonts/consola.ttf"
}
