"""Wine for the Windows tests: the Windows build tree and the Wine prefix, as fixtures a test module
imports (`from wine import wine_prefix, windows_tree`).

The prefix lives in the build cache (it takes ~700 MB and ~4 s to create), Wine's debug chatter is
off, and Wine's server runs outside any pipe of ours: a server started from inside ctest inherits
ctest's output pipe and ctest then waits for it forever."""

import contextlib
import os
import subprocess
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
CACHE = Path(os.environ.get("CLATTERBOX_WIN_CACHE", Path.home() / ".cache/clatterbox-win"))
# The Windows build tree that scripts/windows/build.sh makes (the e2e_windows_build test).
BUILD = Path(os.environ.get("CLATTERBOX_WIN_BUILD", ROOT / "build-win"))
PROGRAMS = ["clatterbox.exe", "clatterbox-send.exe"]

ENV = {
    "WINEPREFIX": str(CACHE / "wineprefix"),
    "WINEARCH": "win64",
    "WINEDEBUG": "-all",
    # No .NET or HTML engine: creating the prefix would otherwise offer to download them.
    "WINEDLLOVERRIDES": "mscoree,mshtml=",
}

# Windows has Segoe UI, Segoe UI Symbol and Consolas, which the window's fonts come from; Wine has
# none of them. Debian's DejaVu Sans, Noto Sans Symbols2 and DejaVu Sans Mono go into the prefix
# under those file names, so the window draws its symbols as on Windows instead of falling back to
# ImGui's built-in font.
FONTS = {
    "segoeui.ttf": "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
    "seguisym.ttf": "/usr/share/fonts/truetype/noto/NotoSansSymbols2-Regular.ttf",
    "consola.ttf": "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf",
}


def built():
    return all((BUILD / "bin" / p).is_file() for p in PROGRAMS)


@pytest.fixture(scope="session")
def windows_tree():
    """The Windows build tree, built by the e2e_windows_build test (a CTest fixture)."""
    if not built():
        pytest.fail(f"no Windows build in {BUILD}: run scripts/windows/build.sh or ctest -R e2e_windows")
    return BUILD


def quietly(*cmd):
    return subprocess.run(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL).returncode


@contextlib.contextmanager
def running_prefix():
    """Wine's environment, its prefix booted with the fonts in place and its server running, on
    the display in DISPLAY; the server is stopped at the end."""
    with pytest.MonkeyPatch.context() as mp:
        for name, value in ENV.items():
            mp.setenv(name, value)
        quietly("wineserver", "-k")
        quietly("wineserver", "-p")  # non-zero when one already runs
        assert quietly("wine", "wineboot") == 0, "wineboot failed"
        # Without a window manager Wine waits 2 s on every window it closes unless it manages them.
        quietly("wine", "reg", "add", r"HKCU\Software\Wine\X11 Driver", "/v", "Managed", "/d", "N", "/f")
        # Wine's ALSA driver, as the README advises: Wine's default PulseAudio driver keeps only 30 ms
        # in the sound server, refilled by Wine's threads without priority (see test_soak.py).
        quietly("wine", "reg", "add", r"HKCU\Software\Wine\Drivers", "/v", "Audio", "/d", "alsa", "/f")
        fonts = Path(ENV["WINEPREFIX"]) / "drive_c/windows/Fonts"
        fonts.mkdir(parents=True, exist_ok=True)
        for name, source in FONTS.items():
            (fonts / name).write_bytes(Path(source).read_bytes())
        try:
            yield Path(ENV["WINEPREFIX"])
        finally:
            quietly("wineserver", "-k")


@pytest.fixture(scope="session")
def wine_prefix(display, sound_server):
    """running_prefix() for the session. The display comes first: the prefix remembers its
    settings."""
    with running_prefix() as prefix:
        yield prefix
