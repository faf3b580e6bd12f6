"""The window end to end under Xvfb with a PulseAudio null sink: it opens with the dark panel
colours, typed "paris" is heard (recorded from the sink's monitor and measured by
tools/morse_analysis.py), Escape stops a long text, loading writes no settings file, and closing
the window as a window manager does ends with status 0. Then the display failures: OpenGL failing
hands over to a --direct3d copy on Vulkan; both failing shows the box and exits 1 with the
"Error: " line; without any display, the same without a box.
"""

import os
import shutil
import subprocess
import time

import numpy as np
import pytest

import harness

PANEL_FILL = (28, 31, 37)
CENTRAL_FILL = (18, 20, 24)


def keep_shot(path):
    # CLATTERBOX_KEEP_SHOTS names a folder that keeps the screenshots, for looking at them.
    if os.environ.get("CLATTERBOX_KEEP_SHOTS"):
        shutil.copy(path, os.environ["CLATTERBOX_KEEP_SHOTS"])


def assert_dark_panels(wid, shot):
    """Top and bottom panels in PANEL_FILL, the central panel's margin in CENTRAL_FILL (window
    coordinates of a 1080 x 720 window), each within 2."""
    keep_shot(harness.screenshot(wid, shot))
    for (x, y), colour in (((4, 4), PANEL_FILL), ((4, 716), PANEL_FILL), ((4, 400), CENTRAL_FILL)):
        got = harness.pixel(wid, x, y)
        assert all(abs(a - b) <= 2 for a, b in zip(got, colour)), \
            f"pixel ({x}, {y}) is {got}, expected {colour}"


@pytest.fixture
def window(clatterbox, sound_server):
    """A window on OpenGL, focused, with the session's sound server."""
    app = clatterbox(name="gl")
    app.window()
    app.focus()
    return app


def type_text(text, delay):
    subprocess.run(["xdotool", "type", "--delay", str(delay), text], check=True)


def test_title_class_and_dark_panels(window, work):
    title = subprocess.run(["xdotool", "getwindowname", str(window.wid)], capture_output=True,
                           text=True).stdout.strip()
    assert title == "Clatterbox"
    wm_class = subprocess.run(["xprop", "-id", str(window.wid), "WM_CLASS"], capture_output=True,
                              text=True).stdout
    assert '"clatterbox", "clatterbox"' in wm_class
    assert_dark_panels(window.wid, work / "opengl.png")
    assert window.stderr() == ""


def test_typed_text_is_heard(window, record, work):
    # Up to three attempts, each failure announced: on a busy machine the sound server now and
    # then plays a stretch of silence into the sending; a fault of ours fails every attempt.
    def attempt():
        recorder = record(work / "paris.wav", channels=2)
        type_text("paris", 30)
        time.sleep(4.5)  # PARIS at 20 wpm: 43 units of 60 ms
        recorder.stop()
        harness.heard(recorder.path, expect="PARIS", wpm=20, tone=650)

    harness.retry("typed paris is heard", 3, attempt,
                  "the sound server or the machine may have been busy")
    assert window.stderr() == ""


def levels_around(path, split_before_end, tail):
    """RMS levels of a raw s16le stereo 48 kHz recording: of what came before the instant
    `split_before_end` seconds before its end, and of its last `tail` seconds. Counted from the
    end, which is when the recording was stopped: a recording that started late (a new stream
    on an idle null sink stalls) is only shorter at its start."""
    def rms(part):
        return float(np.sqrt(np.mean(part * part))) if part.size else 0.0

    x = np.fromfile(path, "<i2").astype(float) / 32768
    split = max(x.size - int(split_before_end * 48000) * 2, 0)
    return rms(x[:split]), rms(x[max(x.size - int(tail * 48000) * 2, 0):])


def test_escape_stops_a_long_text(window, record, work, figures):
    # Up to three attempts, each failure announced: on a busy machine the sound server now and
    # then plays a stretch of silence into the sending; a tone that goes on after Escape fails
    # every attempt.
    def attempt():
        recorder = record(work / "escape.raw", channels=2)
        type_text("paris paris paris paris", 10)
        time.sleep(1.5)
        subprocess.run(["xdotool", "key", "Escape"], check=True)
        time.sleep(2.5)
        recorder.stop()
        # Before Escape: the recording's lead, the typing and 1.5 s of sending; from 1 s after
        # it to the end: silence.
        during, after = levels_around(recorder.path, 2.5, 1.5)
        figures(f"escape: level while sending {during:.5f}, from 1 s after Escape {after:.5f}")
        assert during > 0.05 and after < 0.001

    harness.retry("Escape stops a long text", 3, attempt,
                  "the sound server or the machine may have been busy")
    assert window.stderr() == ""


def test_loading_writes_no_settings_and_closing_exits_0(window):
    assert not window.config.exists(), "a settings file was written"
    window.close()
    assert window.wait(10) == 0
    assert window.stderr() == ""


# --- The display failures ------------------------------------------------------------------------

GL_FAILS = {"MESA_GL_VERSION_OVERRIDE": "2.1"}
BOTH_FAIL = GL_FAILS | {"VK_ICD_FILENAMES": "/nonexistent.json"}
NO_DISPLAY = {"DISPLAY": None}

# (environment, arguments, status of the process started, what shows: the window of the
# --direct3d copy, the error box, or nothing). The first process of a failing OpenGL path hands
# over to its --direct3d copy and exits 0; the copy writes to the inherited stderr.
DISPLAY_FAILURES = [
    pytest.param(GL_FAILS, [], 0, "window", id="opengl-fails-vulkan-copy"),
    pytest.param(BOTH_FAIL, ["--direct3d"], 1, "box", id="both-fail-direct3d"),
    pytest.param(BOTH_FAIL, [], 0, "box", id="both-fail-copy"),
    pytest.param(NO_DISPLAY, ["--direct3d"], 1, None, id="no-display-direct3d"),
    pytest.param(NO_DISPLAY, [], 0, None, id="no-display-copy"),
]


@pytest.mark.parametrize("env, args, status, shows", DISPLAY_FAILURES)
def test_display_failure(clatterbox, sound_server, build, work, figures, env, args, status, shows):
    app = clatterbox(*args, env=env, name="failing")
    if shows == "box":
        box = harness.message_box()
        assert box, "no error box"
        time.sleep(0.3)
        keep_shot(harness.screenshot(box, work / "box.png"))
        subprocess.run(["xdotool", "windowfocus", str(box)], capture_output=True)
        subprocess.run(["xdotool", "key", "Return"], check=True)
    assert app.wait(20) == status

    if shows == "window":
        found = harness.window_of(None)
        assert found, f"no --direct3d window; stderr: {app.stderr()!r}"
        wid, copy = found
        args = open(f"/proc/{copy}/cmdline").read().split("\0")
        figures(f"second process: {' '.join(args)}")
        assert args == [os.path.realpath(build.clatterbox), "--direct3d", ""]
        time.sleep(0.5)
        assert_dark_panels(wid, work / "vulkan.png")
        harness.x11_tool.close(wid)
        assert harness.wait_until(lambda: not os.path.exists(f"/proc/{copy}"), 10), \
            "the Vulkan window did not close"
        assert app.stderr() == ""
        return

    error = harness.wait_until(
        lambda: [line for line in app.stderr().splitlines() if line.startswith("Error: ")], 5)
    assert error, f"no \"Error: \" line; stderr: {app.stderr()!r}"
    figures(f"status {status} and {error[0]}")
    if shows is None:
        assert '"Clatterbox"' not in harness.window_tree(), "a window or box is on the display"
