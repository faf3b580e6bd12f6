#!/usr/bin/env bash
# Packaging: checks the desktop entry and the AppStream metainfo, builds the .deb from the normal
# build tree, installs it with apt, starts the installed program under Xvfb and closes its window
# as a user would, then removes the package and checks that its files are gone. When the Windows
# build exists (stage 70-windows), also makes the Windows zip and checks what it holds.
# Installing needs root (CI runs as root) or sudo. The package never stays installed.
# PACKAGE_BUILD_DIR=DIR packages another build tree instead of build/ (a developer's shortcut);
# CLATTERBOX_WIN_BUILD names the Windows build tree, as in 70-windows (default build-win).
set -euo pipefail
source "$(dirname "$0")/../lib/common.sh"
source "$root/scripts/lib/services.sh"

fail() {
  echo "80-package: $*" >&2
  exit 1
}

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
work=$(mktemp -d /tmp/clatterbox-package.XXXXXX)
program_pid=""
installed_by_us=0

cleanup() {
  if [ -n "$program_pid" ] && kill -0 "$program_pid" 2>/dev/null; then
    kill "$program_pid" 2>/dev/null || true
    wait "$program_pid" 2>/dev/null || true
  fi
  if [ "$installed_by_us" -eq 1 ]; then
    DEBIAN_FRONTEND=noninteractive $sudo apt-get purge -y -qq clatterbox >/dev/null 2>&1 || true
  fi
  stop_services
  rm -rf "$work"
}
trap cleanup EXIT

version=$(sed -n 's/^project(clatterbox VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
[ -n "$version" ] || fail "no project version in CMakeLists.txt"
appstream_id=io.github.clatterbox.clatterbox

# --- The desktop entry and the metainfo, as written ---
# desktop-file-validate exits 0 on warnings; only its hints are acceptable here.
out=$(desktop-file-validate "$root/packaging/linux/clatterbox.desktop" 2>&1) || fail "desktop-file-validate: $out"
if grep -v ': hint: ' <<<"$out" | grep -q .; then
  fail "desktop-file-validate: $out"
fi
appstreamcli validate --no-net "$root/packaging/linux/clatterbox.metainfo.xml" >"$work/as.log" 2>&1 ||
  { cat "$work/as.log" >&2; fail "appstreamcli validate failed"; }
# The newest release named in the metainfo is the version being packaged.
meta_version=$(sed -n 's/.*<release version="\([^"]*\)".*/\1/p' "$root/packaging/linux/clatterbox.metainfo.xml" | head -n1)
[ "$meta_version" = "$version" ] ||
  fail "metainfo's newest release is '$meta_version', the project version is $version"
grep -q "<id>$appstream_id</id>" "$root/packaging/linux/clatterbox.metainfo.xml" ||
  fail "metainfo id is not $appstream_id"

# --- The .deb, from the tree the build stage made ---
build=${PACKAGE_BUILD_DIR:-$root/build}
build_tree "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
for exe in clatterbox clatterbox-send; do
  [ -x "$build/src/main/$exe" ] || fail "the build made no $exe"
done
arch=$(dpkg --print-architecture)
deb=$build/clatterbox_${version}_${arch}.deb
rm -f "$deb"
(cd "$build" && cpack -G DEB >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log" >&2; fail "cpack failed"; }
[ -f "$deb" ] || { ls "$build"/*.deb >&2 || true; fail "cpack made no $(basename "$deb")"; }

field() { dpkg-deb --field "$deb" "$1"; }
[ "$(field Package)" = clatterbox ] || fail "package name is '$(field Package)'"
[ "$(field Version)" = "$version" ] || fail "package version is '$(field Version)'"
[ "$(field Section)" = hamradio ] || fail "package section is '$(field Section)'"
depends=$(field Depends)
# The package names alone, one a line, without version constraints.
field Depends | tr ',' '\n' | sed -e 's/^ *//' -e 's/ .*//' >"$work/depends"
# libSDL2 and the C++ runtime come from dpkg-shlibdeps (the linked libraries); the fonts and the
# OpenGL driver, which the program only opens at run time, from our own list.
for dep in libsdl2-2.0-0 libc6 libstdc++6 libfontconfig1 fonts-dejavu-core fonts-noto-core \
  libgl1 libgl1-mesa-dri; do
  grep -qFx "$dep" "$work/depends" || fail "Depends lacks $dep: $depends"
done

expected=(
  /usr/bin/clatterbox
  /usr/bin/clatterbox-send
  /usr/share/applications/clatterbox.desktop
  /usr/share/icons/hicolor/48x48/apps/clatterbox.png
  /usr/share/icons/hicolor/128x128/apps/clatterbox.png
  /usr/share/icons/hicolor/256x256/apps/clatterbox.png
  /usr/share/icons/hicolor/scalable/apps/clatterbox.svg
  /usr/share/metainfo/$appstream_id.metainfo.xml
  /usr/share/doc/clatterbox/copyright
  /usr/share/man/man1/clatterbox.1.gz
  /usr/share/man/man1/clatterbox-send.1.gz
)
dpkg-deb --contents "$deb" | awk '{print $NF}' | sed 's|^\./|/|' >"$work/contents"
for f in "${expected[@]}"; do
  grep -qx "$f" "$work/contents" || fail "the package lacks $f"
done
# Nothing but our own files: no static libraries, headers or test programs.
if grep -E '\.(a|h|hpp|cmake)$|/include/|/lib/' "$work/contents"; then
  fail "the package holds files that are not Clatterbox's"
fi

# The PNG icons are the sizes their folders name.
dpkg-deb -x "$deb" "$work/tree"
for size in 48 128 256; do
  got=$(identify -format '%wx%h' "$work/tree/usr/share/icons/hicolor/${size}x${size}/apps/clatterbox.png")
  [ "$got" = "${size}x${size}" ] || fail "the ${size}x${size} icon is $got"
done
# The manual pages format without a warning.
for page in clatterbox clatterbox-send; do
  warnings=$(zcat "$work/tree/usr/share/man/man1/$page.1.gz" | groff -man -ww -z 2>&1)
  [ -z "$warnings" ] || fail "manual page $page: $warnings"
done
# The installed tree as a whole: desktop entry, icon and metainfo agree with each other.
appstreamcli validate-tree --no-net "$work/tree" >"$work/tree.log" 2>&1 ||
  { cat "$work/tree.log" >&2; fail "appstreamcli validate-tree failed"; }

# --- Install, run, remove ---
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "$deb" >"$work/apt.log" 2>&1 ||
  { cat "$work/apt.log" >&2; fail "apt-get install failed"; }
installed_by_us=1
dpkg -L clatterbox >"$work/listed"
for f in "${expected[@]}"; do
  [ -e "$f" ] || fail "$f is not on the system after installing"
done
# The desktop's menu finds the entry in the system's applications folder.
desktop-file-validate /usr/share/applications/clatterbox.desktop >/dev/null || fail "installed desktop entry is invalid"
[ "$(command -v clatterbox)" = /usr/bin/clatterbox ] || fail "clatterbox is not on PATH"
for page in clatterbox clatterbox-send; do
  man -w "$page" >/dev/null 2>&1 || fail "man $page finds no manual page"
done

# The command-line sender works from its installed path: "e" at 20 wpm is a dot and a gap.
/usr/bin/clatterbox-send --wav "$work/e.wav" --wpm 20 e 2>"$work/send.log" || { cat "$work/send.log" >&2; fail "clatterbox-send failed"; }
[ "$(head -c 4 "$work/e.wav")" = RIFF ] || fail "clatterbox-send wrote no WAV file"

start_display
mkdir -p "$work/config"
CLATTERBOX_NO_SOUND=1 CLATTERBOX_CONFIG="$work/config/settings.json" \
  /usr/bin/clatterbox >"$work/program.log" 2>&1 &
program_pid=$!
window=$(timeout 30 xdotool search --sync --onlyvisible --class '^clatterbox$' | head -n1) ||
  { cat "$work/program.log" >&2; fail "the installed program opened no window within 30 s"; }
[ -n "$window" ] || fail "no clatterbox window"
title=$(xdotool getwindowname "$window")
[ "$title" = Clatterbox ] || fail "the window's title is '$title'"

# Closing the window as a window manager does when the user clicks its close button: a
# WM_DELETE_WINDOW message (xdotool windowclose would destroy the window instead of asking).
/usr/bin/python3 "$root/scripts/lib/x11_tool.py" close "$window" || fail "could not send WM_DELETE_WINDOW"

status=""
for _ in $(seq 100); do
  if ! kill -0 "$program_pid" 2>/dev/null; then
    set +e
    wait "$program_pid"
    status=$?
    set -e
    break
  fi
  sleep 0.1
done
if [ -z "$status" ]; then
  cat "$work/program.log" >&2
  fail "the program did not end within 10 s of its window being closed"
fi
program_pid=""
[ "$status" -eq 0 ] || { cat "$work/program.log" >&2; fail "the program exited with status $status"; }

DEBIAN_FRONTEND=noninteractive $sudo apt-get purge -y -qq clatterbox >"$work/apt.log" 2>&1 ||
  { cat "$work/apt.log" >&2; fail "apt-get purge failed"; }
installed_by_us=0
if dpkg-query -W -f='${Status}' clatterbox 2>/dev/null | grep -q ' installed'; then
  fail "clatterbox is still installed"
fi
# Every file the package had put in place is gone (its folders may be shared with other packages).
while read -r f; do
  if [ -e "$f" ] && [ ! -d "$f" ]; then
    fail "$f is still there after removing the package"
  fi
done <"$work/listed"
echo "80-package: $(basename "$deb") built, installed, ran and removed cleanly" >&2

# --- The Windows zip, when the Windows build has been made (scripts/windows/build.sh) ---
win_build=${CLATTERBOX_WIN_BUILD:-$root/build-win}
if [ ! -f "$win_build/src/main/clatterbox.exe" ] || [ ! -f "$win_build/src/main/clatterbox-send.exe" ]; then
  echo "80-package: no Windows build in $win_build; the zip is not checked" >&2
  exit 0
fi
zip_file=$("$root/scripts/windows/package.sh" "$win_build")
[ "$(basename "$zip_file")" = "clatterbox-$version-windows-x86_64.zip" ] || fail "zip is named $zip_file"
top=clatterbox-$version-windows-x86_64
unzip -Z1 "$zip_file" | LC_ALL=C sort >"$work/zip-list"
printf "$top/%s\n" LICENSE.txt README.txt clatterbox-send.exe clatterbox.exe licenses/DearImGui.txt \
  licenses/SDL2-components.txt licenses/SDL2.txt licenses/gcc-runtime.txt \
  licenses/mingw-w64-runtime.txt licenses/nlohmann-json.txt licenses/stb.txt |
  LC_ALL=C sort >"$work/zip-expected"
diff -u "$work/zip-expected" "$work/zip-list" >&2 || fail "the zip does not hold what it should"
unzip -q "$zip_file" -d "$work/zip"
dir=$work/zip/$top

# Text files for Notepad: every line ends in CRLF.
for f in README.txt LICENSE.txt licenses/*.txt; do
  [ -f "$dir/$f" ] || continue
  lines=$(wc -l <"$dir/$f")
  crlf=$(grep -c $'\r$' "$dir/$f" || true)
  if [ "$lines" -eq 0 ] || [ "$lines" -ne "$crlf" ]; then
    fail "$f: $crlf of $lines lines end in CRLF"
  fi
done
grep -q "^Clatterbox $version for Windows" "$dir/README.txt" || fail "README.txt does not name version $version"
if grep -q '@VERSION@' "$dir/README.txt"; then fail "README.txt holds a placeholder"; fi
grep -q 'Sam Lantinga' "$dir/licenses/SDL2.txt" || fail "SDL2.txt is not SDL's licence"
grep -q 'Omar Cornut' "$dir/licenses/DearImGui.txt" || fail "DearImGui.txt is not Dear ImGui's licence"
grep -q 'GCC RUNTIME LIBRARY EXCEPTION' "$dir/licenses/gcc-runtime.txt" || fail "gcc-runtime.txt lacks the exception"
grep -q 'Permission is hereby granted' "$dir/LICENSE.txt" || fail "LICENSE.txt is not the MIT licence"

for exe in clatterbox clatterbox-send; do
  # One self-contained file: it imports only Windows' own DLLs.
  x86_64-w64-mingw32-objdump -p "$dir/$exe.exe" | sed -n 's/.*DLL Name: //p' >"$work/$exe.dlls"
  if grep -iE 'libstdc|libgcc|winpthread|sdl2|imgui' "$work/$exe.dlls"; then
    fail "$exe.exe needs DLLs that are not in the zip"
  fi
  # Its resources: the icon with its 256 pixel image, and the version information.
  wrestool -x -t 14 "$dir/$exe.exe" >"$work/$exe.ico" 2>/dev/null || true
  icotool -l "$work/$exe.ico" 2>/dev/null | grep -q -- '--width=256 --height=256' ||
    fail "$exe.exe carries no 256x256 icon"
  wrestool -x --raw -t 16 "$dir/$exe.exe" | iconv -f UTF-16LE -t UTF-8 -c | tr -c '[:print:]' ' ' |
    tr -s ' ' >"$work/$exe.version"
  grep -q "FileVersion $version" "$work/$exe.version" || fail "$exe.exe's file version is not $version"
  grep -q "ProductName Clatterbox" "$work/$exe.version" || fail "$exe.exe has no product name"
  grep -q "OriginalFilename $exe.exe" "$work/$exe.version" || fail "$exe.exe names another file in its version"
done
echo "80-package: $(basename "$zip_file") holds both programs with icon and version, README and licences" >&2
