"""The window on scaled displays, under an Xvfb of its own that is large enough (2400x1600) and
keeps its X resources: with Xft.dpi 192 in the X resources (what desktops set at 200 %) the window
opens at 2160x1440 pixels on both display paths (its smallest size 760x520 becomes 1520x1040),
and with CLATTERBOX_SCALE=1.5 (which goes before Xft.dpi) at 1620x1080; each screenshot scaled
down to 1080x720 matches the scale-1 screenshot, and the stems of the 92-point character are as
crisp as at scale 1 (their edges measured in pixels). Under Wine with the prefix's LogPixels at
144 (150 %) the window's client area is 1620x1080 on OpenGL and on Direct3D 11, its text as
crisp; at 96 it stays 1080x720.
"""

import subprocess
import time

import numpy as np
import pytest

import harness
import wine
from wine import windows_tree  # noqa: F401 (fixture)

PANEL_FILL = (28, 31, 37)
BRIGHT_TEXT = (236, 238, 241)
# Slow sending, so that the large character stays on the card while it is photographed.
SLOW = '{"wpm": 5, "effective_wpm": 5, "farnsworth": false, "tone_hz": 650, "volume": 0.5, ' \
       '"sound": false}'
# Four H's: two straight stems each, on the card for about 10 s at 5 wpm.
TYPED = "hhhh"
# The downscaled screenshot against the scale-1 one (RMSE of 0-1 channels): measured about 0.011
# at 2 and 0.016 at 1.5; the scale-1 window shifted by 3 pixels gives 0.05, blurred by 1.2 px 0.03.
MAX_RMSE = 0.025


def load(path):
    w, h = map(int, subprocess.check_output(["identify", "-format", "%w %h", str(path)]).split())
    raw = subprocess.check_output(["convert", str(path), "-depth", "8", "rgb:-"])
    return np.frombuffer(raw, np.uint8).reshape(h, w, 3).astype(float)


def rmse(a, b):
    return float(np.sqrt((((a - b) / 255.0) ** 2).mean())) if a.shape == b.shape else 1.0


def downscaled(path, size):
    small = path.with_name(path.stem + "-small.png")
    # A box filter: each pixel the mean of the pixels it covers.
    subprocess.run(["convert", str(path), "-filter", "box", "-resize", f"{size[0]}x{size[1]}!",
                    str(small)], check=True)
    return load(small)


def edge_width(path, card):
    """The mean width in pixels of the edges of the bright character's stems inside `card`
    (x0, y0, x1, y1): along rows through the upper part of the glyph, the pixels between 10 % and
    90 % of the way from the card's fill to the text's colour. A glyph baked small and stretched
    has edges as wide as the stretch; a sharp one about one pixel."""
    img = load(path)
    x0, y0, x1, y1 = card
    part = img[y0:y1, x0:x1]
    level = (part.mean(axis=2) - np.mean(PANEL_FILL)) / (np.mean(BRIGHT_TEXT) - np.mean(PANEL_FILL))
    rows = np.where((level > 0.9).sum(axis=1) > 0)[0]
    assert len(rows) > 10, f"{path.name}: no large character on the card"
    top, bottom = rows[0], rows[-1]
    widths = []
    # Between a sixth and a third of the way down an H has only its two stems.
    for y in range(top + (bottom - top) // 6, top + (bottom - top) // 3):
        row = level[y]
        partial = (row > 0.1) & (row < 0.9)
        runs = np.diff(np.concatenate(([0], partial.astype(int), [0])))
        starts, ends = np.where(runs == 1)[0], np.where(runs == -1)[0]
        widths += list(ends - starts)
        # The two stems have four edges; one that jumps from fill to text in one step is not a
        # run of partial pixels: it counts as zero wide.
        widths += [0] * max(0, 4 - len(starts))
    return float(np.mean(widths))


@pytest.fixture(scope="module")
def big_display(display):
    """An Xvfb of the module's own, large enough for 2160x1440 and keeping its X resources,
    exported as DISPLAY for the module (the session's display stays as the other tests see it)."""
    xvfb = harness.Display("2400x1600x24", keep_resources=True)
    with pytest.MonkeyPatch.context() as mp:
        mp.setenv("DISPLAY", xvfb.name)
        yield xvfb
    xvfb.stop()


def set_xft_dpi(dpi):
    """Merges Xft.dpi into the X resources as a desktop does, or takes every resource away."""
    if dpi is None:
        subprocess.run(["xrdb", "-nocpp", "-remove"], check=True)
    else:
        subprocess.run(["xrdb", "-nocpp", "-merge"], input=f"Xft.dpi: {dpi}\n", text=True,
                       check=True)


def window_size(wid):
    out = subprocess.run(["xwininfo", "-id", str(wid)], capture_output=True, text=True).stdout

    def get(key):
        return int(out.split(key + ":")[1].split()[0])
    return get("Width"), get("Height")


def minimum_size(wid):
    """The smallest size the window lets the window manager give it (WM_NORMAL_HINTS)."""
    out = subprocess.run(["xprop", "-id", str(wid), "WM_NORMAL_HINTS"], capture_output=True,
                         text=True).stdout
    words = out.split("minimum size:")[1].split()
    return int(words[0]), int(words[2])


def wait_for_picture(wid, size):
    """Waits until the window of `size` pixels shows its bottom panel at its bottom-left corner:
    a picture drawn at that size. (The window reaches its size first: reading a pixel outside
    it is an X error that ends the test process.)"""
    harness.wait_until(lambda: window_size(wid) == size, 10, 0.05)
    if window_size(wid) != size:
        return
    drawn = harness.x11(harness.x11_tool.wait_pixel, wid, 4, size[1] - 4, PANEL_FILL, 10.0)
    assert drawn is not None, f"no picture at {size[0]}x{size[1]}"
    time.sleep(0.3)


def photograph(app, folder, name, size):
    """The idle window and the window sending H, as two screenshots."""
    app.window()
    wait_for_picture(app.wid, size)
    idle = harness.screenshot(app.wid, folder / f"{name}-idle.png")
    app.focus(settle=0.2)
    subprocess.run(["xdotool", "type", "--window", str(app.wid), TYPED], check=True)
    time.sleep(0.8)
    sending = harness.screenshot(app.wid, folder / f"{name}-sending.png")
    return idle, sending


def on_air_card(scale):
    """The "On the air" card in pixels of a 1080x720 window at `scale`, a little inside its
    edges (its top and height from the scale-1 layout: top panel 89, card 230)."""
    return (int(40 * scale), int(110 * scale), int(600 * scale), int(310 * scale))


# (name, arguments, X resource Xft.dpi, environment, scale, window size in pixels)
CASES = [
    pytest.param([], None, {}, 1.0, (1080, 720), id="scale1"),
    pytest.param([], 192, {}, 2.0, (2160, 1440), id="xft192-opengl"),
    pytest.param(["--direct3d"], 192, {}, 2.0, (2160, 1440), id="xft192-vulkan"),
    # The variable goes before the X resource.
    pytest.param([], 192, {"CLATTERBOX_SCALE": "1.5"}, 1.5, (1620, 1080), id="env1.5-opengl"),
]


@pytest.fixture(scope="module")
def scale_one(big_display, clatterbox_module, tmp_path_factory):
    """The scale-1 screenshots and edge width the scaled windows are compared with."""
    folder = tmp_path_factory.mktemp("scale1")
    (folder / "settings.json").write_text(SLOW)
    set_xft_dpi(None)
    app = clatterbox_module(env={"CLATTERBOX_NO_SOUND": "1",
                                 "CLATTERBOX_CONFIG": str(folder / "settings.json")},
                            name="scale1")
    idle, sending = photograph(app, folder, "scale1", (1080, 720))
    size = window_size(app.wid)
    smallest = minimum_size(app.wid)
    app.stop()
    return {"size": size, "minimum": smallest, "idle": load(idle),
            "edge": edge_width(sending, on_air_card(1.0))}


@pytest.mark.parametrize("args, dpi, env, scale, size", CASES)
def test_window_at_the_systems_scale(big_display, clatterbox_module, scale_one, tmp_path, figures,
                                     request, args, dpi, env, scale, size):
    name = request.node.callspec.id
    smallest = (round(760 * scale), round(520 * scale))
    if scale == 1.0:
        assert scale_one["size"] == size
        assert scale_one["minimum"] == smallest
        figures(f"scale 1: window {size[0]}x{size[1]}, character edges {scale_one['edge']:.2f} px")
        return
    (tmp_path / "settings.json").write_text(SLOW)
    set_xft_dpi(dpi)
    try:
        app = clatterbox_module(*args, env={"CLATTERBOX_NO_SOUND": "1",
                                            "CLATTERBOX_CONFIG": str(tmp_path / "settings.json"),
                                            **env}, name=name)
        idle, sending = photograph(app, tmp_path, name, size)
        got = window_size(app.wid)
        got_smallest = minimum_size(app.wid)
        app.stop()
    finally:
        set_xft_dpi(None)
    assert got == size, f"{name}: the window is {got[0]}x{got[1]}"
    assert got_smallest == smallest, f"{name}: the smallest window is {got_smallest}"
    difference = rmse(downscaled(idle, scale_one["size"]), scale_one["idle"])
    edge = edge_width(sending, on_air_card(scale))
    figures(f"{name}: window {got[0]}x{got[1]}, downscaled RMSE {difference:.4f}, "
            f"character edges {edge:.2f} px (scale 1: {scale_one['edge']:.2f})")
    assert difference <= MAX_RMSE, f"{name}: the downscaled window differs from scale 1"
    assert edge <= scale_one["edge"] + 0.35, f"{name}: the large character is blurred"


# --- Under Wine ----------------------------------------------------------------------------------

DESKTOP = r"HKCU\Control Panel\Desktop"


def log_pixels():
    """The prefix's LogPixels, or None when it has none (Wine then takes 96)."""
    out = subprocess.run(["wine", "reg", "query", DESKTOP, "/v", "LogPixels"],
                         stdin=subprocess.DEVNULL, capture_output=True, text=True).stdout
    for line in out.splitlines():
        if "LogPixels" in line:
            return int(line.split()[-1], 0)
    return None


def set_log_pixels(dpi):
    """Sets the prefix's DPI; a new Wine server reads it."""
    if log_pixels() == dpi:
        return
    assert wine.quietly("wine", "reg", "add", DESKTOP, "/v", "LogPixels", "/t", "REG_DWORD",
                        "/d", str(dpi), "/f") == 0
    wine.quietly("wineserver", "-k")
    wine.quietly("wineserver", "-p")


@pytest.fixture(scope="module")
def wine_dpi(big_display, windows_tree):
    """set(dpi) sets the prefix's LogPixels for the next runs; the prefix's value is put back at
    the end, also when a test failed, since the other Windows tests share the prefix."""
    with wine.running_prefix():
        before = log_pixels()
        try:
            yield set_log_pixels
        finally:
            set_log_pixels(before if before is not None else 96)


def client_window(wid):
    """The X window of the client area inside the frame Wine draws around an unmanaged window
    (Wine makes it when the renderer first draws)."""
    def find():
        out = subprocess.run(["xwininfo", "-children", "-id", str(wid)], capture_output=True,
                             text=True).stdout
        children = [line.split()[0] for line in out.splitlines()
                    if line.strip().startswith("0x")]
        return int(children[0], 16) if children else None
    client = harness.wait_until(find, 10, 0.1)
    assert client, f"no client window inside {wid:#x}"
    return client


WINE_CASES = [
    # (LogPixels, arguments, client area in pixels)
    pytest.param(96, [], (1080, 720), id="wine96-opengl"),
    pytest.param(144, [], (1620, 1080), id="wine144-opengl"),
    pytest.param(144, ["--direct3d"], (1620, 1080), id="wine144-direct3d"),
]


@pytest.mark.parametrize("dpi, args, size", WINE_CASES)
def test_windows_program_at_the_monitors_dpi(wine_dpi, windows_tree, tmp_path_factory, figures,
                                            request, dpi, args, size):
    name = request.node.callspec.id
    folder = tmp_path_factory.mktemp(name)
    (folder / "settings.json").write_text(SLOW)
    wine_dpi(dpi)
    apps = harness.Apps(windows_tree / "bin/clatterbox.exe", folder)

    def started():
        app = apps.start(*args, env={"CLATTERBOX_NO_SOUND": "1",
                                     "CLATTERBOX_CONFIG": "Z:" + str(folder / "settings.json")
                                     .replace("/", "\\")}, name=name, wrapper=("wine",))
        try:
            app.window()
        except AssertionError:
            apps.stop_all()
            raise
        return app

    # Only the window's appearing is tried again: what it shows is judged once.
    app = harness.retry(f"{name}: the window under Wine", 3, started,
                        "Wine now and then shows no window and says nothing on a busy machine")
    try:
        client = client_window(app.wid)
        wait_for_picture(client, size)
        got = window_size(client)
        idle = harness.screenshot(client, folder / f"{name}-idle.png")
        app.focus(settle=0.2)
        subprocess.run(["xdotool", "type", "--window", str(app.wid), TYPED], check=True)
        time.sleep(0.8)
        sending = harness.screenshot(client, folder / f"{name}-sending.png")
    finally:
        apps.stop_all()
    assert got == size, f"{name}: the client area is {got[0]}x{got[1]}"
    scale = dpi / 96
    edge = edge_width(sending, on_air_card(scale))
    if dpi == 96:
        wine_dpi.base = {"idle": load(idle), "edge": edge}
        figures(f"{name}: client area {got[0]}x{got[1]}, character edges {edge:.2f} px")
        return
    base = getattr(wine_dpi, "base", None)
    assert base, "the LogPixels 96 case runs first"
    difference = rmse(downscaled(idle, (1080, 720)), base["idle"])
    figures(f"{name}: client area {got[0]}x{got[1]}, downscaled RMSE {difference:.4f}, "
            f"character edges {edge:.2f} px (96: {base['edge']:.2f})")
    assert difference <= MAX_RMSE, f"{name}: the downscaled window differs from LogPixels 96"
    assert edge <= base["edge"] + 0.35, f"{name}: the large character is blurred"
