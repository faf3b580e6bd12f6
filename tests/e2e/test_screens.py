"""Screenshots of the real window under Xvfb (1080x720 and the minimum 760x520; idle, sending,
paused) kept in the build tree's screens/, and checks that while dashes are sent the key lamp's
red and the paddle's amber appear on screen and that neither shows while idle; in the idle ones
every separator is one crisp pixel (scripts/lib/separator_check.py).
"""

import contextlib
import io
import shutil
import subprocess
import time

import numpy as np
import pytest
import separator_check

import harness

LAMP_RED = (255, 72, 48)
AMBER = (255, 184, 64)


@pytest.fixture(scope="module")
def screens(build):
    """The folder that keeps the screenshots: emptied for each run."""
    folder = build.dir / "screens"
    shutil.rmtree(folder, ignore_errors=True)
    folder.mkdir(parents=True)
    yield folder
    print(f"screenshots in {folder}", flush=True)


@pytest.fixture(scope="module", params=[(1080, 720), (760, 520)], ids=lambda s: f"{s[0]}x{s[1]}")
def sized(request, clatterbox_module, screens):
    """A window without sound at that size; the module's tests at one size run in turn on it."""
    w, h = request.param
    app = clatterbox_module(env={"CLATTERBOX_NO_SOUND": "1"}, name=f"{w}x{h}")
    app.window()
    app.focus()
    if subprocess.run(["xdotool", "windowsize", "--sync", str(app.wid), str(w), str(h)],
                      capture_output=True, timeout=10).returncode != 0:
        subprocess.run(["xdotool", "windowsize", str(app.wid), str(w), str(h)])
    time.sleep(0.5)
    # Wiggle the pointer over an empty spot so the window draws at its new size.
    subprocess.run(["xdotool", "mousemove", "--window", str(app.wid), "400", "400"], check=True)
    time.sleep(0.3)
    app.tag = f"{w}x{h}"
    app.shot = lambda name: harness.screenshot(app.wid, screens / f"{app.tag}-{name}.png")
    yield app
    app.stop()


def load(path):
    w, h = map(int, subprocess.check_output(["identify", "-format", "%w %h", str(path)]).split())
    raw = subprocess.check_output(["convert", str(path), "-depth", "8", "rgb:-"])
    return np.frombuffer(raw, np.uint8).reshape(h, w, 3).astype(int)


def colours(path, figures):
    """Pixels near the lamp's red anywhere, and pixels near AMBER inside the "Paddles" card (right
    of the "On the air" card, above the tape)."""
    img = load(path)
    h, w = img.shape[:2]

    def near(rgb, part):
        return int((np.abs(part - np.array(rgb)).max(axis=2) <= 12).sum())
    paddles = min(max(0.42 * (w - 24), 300), 460)
    top_panel_max = 140  # the top panel wraps to at most three lines at the minimum width
    card_left = int(w - 12 - paddles)
    lamp = near(LAMP_RED, img)
    paddle = near(AMBER, img[: top_panel_max + 230 + 12, card_left: w - 12])
    figures(f"{path.stem}: lamp red {lamp} px, paddle amber {paddle} px")
    return lamp, paddle


def assert_idle(path, figures):
    assert colours(path, figures) == (0, 0), f"{path.stem} shows the lit lamp or a lit paddle"


def assert_crisp_separators(path, figures):
    """The panel edges and the separators of the controls and the status line: one crisp pixel
    each."""
    found = io.StringIO()
    with contextlib.redirect_stdout(found):
        problems = separator_check.check(separator_check.load(str(path)))
    for line in found.getvalue().splitlines():
        figures(f"{path.stem}: {line}")
    assert not problems, f"{path.stem}: " + "; ".join(problems)


def test_idle_shows_neither_lamp_nor_paddle(sized, figures):
    assert_idle(sized.shot("idle"), figures)


def test_idle_separators_are_crisp(sized, figures):
    assert_crisp_separators(sized.shot("idle"), figures)


def test_dashes_light_the_lamp_and_the_paddle(sized, figures):
    # Eight zeros, five dashes each: about ten seconds at 20 wpm, longer than the screenshots
    # take; the lamp blinks with every dash, so one of them must have it lit, and one the DAH
    # paddle.
    subprocess.run(["xdotool", "type", "--delay", "20", "00000000"], check=True)
    time.sleep(0.3)
    lamp_seen = paddle_seen = False
    for i in range(1, 9):
        lamp, paddle = colours(sized.shot(f"sending-{i}"), figures)
        lamp_seen |= lamp > 100
        paddle_seen |= paddle > 20
    subprocess.run(["xdotool", "key", "Escape"], check=True)
    time.sleep(0.3)
    assert lamp_seen and paddle_seen, \
        f"while dashes were sent, lamp seen {lamp_seen}, paddle seen {paddle_seen}"


def test_after_pause_and_stop_idle_again(sized, figures):
    # Pause is the first item of the top panel, 10 points in from the corner.
    def pause_button():
        subprocess.run(["xdotool", "mousemove", "--window", str(sized.wid), "58", "24", "click",
                        "1"], check=True)
    subprocess.run(["xdotool", "type", "--delay", "20", "cq cq de clatterbox"], check=True)
    pause_button()
    time.sleep(0.3)
    sized.shot("paused")
    pause_button()  # Resume
    # Away from the buttons' tooltips.
    subprocess.run(["xdotool", "mousemove", "--window", str(sized.wid), "400", "400"], check=True)
    subprocess.run(["xdotool", "key", "Escape"], check=True)
    time.sleep(0.2)
    time.sleep(1.5)
    stopped = sized.shot("stopped")
    assert_idle(stopped, figures)
    assert_crisp_separators(stopped, figures)
