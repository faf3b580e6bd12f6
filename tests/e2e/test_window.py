"""The window end to end under Xvfb with a PulseAudio null sink: it opens with the dark panel
colours, typed "paris" is heard (recorded from the sink's monitor and measured by
tools/morse_analysis.py), Escape stops a long text, loading writes no settings file, and closing
the window as a window manager does ends with status 0. The operator's keyboard: prosigns typed
and pasted are heard as one character each, and Ctrl+click with typing on every slider changes
neither a setting nor the queue. Then the display failures: OpenGL failing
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


# --- The operator's keyboard -----------------------------------------------------------------------

def load_shot(path):
    w, h = map(int, subprocess.check_output(["identify", "-format", "%w %h", str(path)]).split())
    raw = subprocess.check_output(["convert", str(path), "-depth", "8", "rgb:-"])
    return np.frombuffer(raw, np.uint8).reshape(h, w, 3).astype(int)


@pytest.fixture
def clipboard_text(display, work):
    """clipboard_text(text): a clipboard owner holding `text` until the test ends."""
    owners = []

    def own(text):
        path = work / f"clipboard{len(owners)}.txt"
        path.write_text(text)
        owner = subprocess.Popen([harness.PYTHON, str(harness.ROOT / "scripts" / "lib" /
                                                      "x11_tool.py"),
                                  "serve-clipboard", "root", str(path), "120"],
                                 stdout=subprocess.PIPE, text=True)
        owners.append(owner)
        assert owner.stdout.readline().strip() == "ready", "the clipboard owner did not start"

    yield own
    for owner in owners:
        harness.stop_process(owner)


def test_prosigns_typed_and_pasted_are_heard(window, record, work, clipboard_text):
    # "<AR>" typed key by key and "<BT>" pasted are each one character, keyed without a letter
    # gap: .-.-. and -...- , which both decoders read as "+" and "=" (as letters they would be
    # "AR" and "BT"). Up to three attempts, each failure announced, as above.
    clipboard_text("<bt> k")

    def attempt():
        recorder = record(work / "prosigns.wav", channels=2)
        type_text("e <ar> ", 40)
        subprocess.run(["xdotool", "key", "ctrl+v"], check=True)
        time.sleep(5)  # E <AR> <BT> K at 20 wpm: 57 units of 60 ms, after the typing
        recorder.stop()
        harness.heard(recorder.path, expect="E + = K", wpm=20, tone=650)

    harness.retry("typed and pasted prosigns are heard", 3, attempt,
                  "the sound server or the machine may have been busy")
    assert window.stderr() == ""


# Every slider at the top of its range, so that a click on its grab's right half leaves it there.
TRAP_SETTINGS = ('{\n  "wpm": 50.0,\n  "effective_wpm": 50.0,\n  "farnsworth": true,\n'
                 '  "tone_hz": 1200.0,\n  "volume": 1.0,\n  "sound": true\n}')
SLIDER_GRAB = (61, 133, 224)    # the dark style's grab
SLIDER_FRAME = (35, 54, 83)     # its frame's fill over the panel's
TOP_PANEL_ROWS = 80             # the two rows of controls at 1080 x 720


def near(shot, rgb, tolerance=6):
    return np.all(np.abs(shot - np.array(rgb)) <= tolerance, axis=-1)


def slider_targets(shot):
    """Where to click each slider: a point on its grab's right half, and the middle of its value
    field (the frame right of the track, past a gap), when it has one."""
    grab = near(shot[:TOP_PANEL_ROWS], SLIDER_GRAB)
    frame = near(shot[:TOP_PANEL_ROWS], SLIDER_FRAME)
    targets = []
    columns = np.flatnonzero(grab.any(axis=0))
    # Grabs are a few pixels wide and far apart: split the columns where they jump.
    for group in np.split(columns, np.flatnonzero(np.diff(columns) > 3) + 1):
        if group.size == 0:
            continue
        rows = np.flatnonzero(grab[:, group].any(axis=1))
        y = int(rows.mean())
        x = int(group.max()) - 1
        field = None
        right = x
        while right < shot.shape[1] and (grab[y, right] or frame[y, right]):
            right += 1  # the rest of the grab and of the track
        # The value field stands 4 pixels right of the track; the next item (Volume's check
        # box) 10.
        for gap in range(right, min(right + 7, shot.shape[1])):
            if frame[y, gap]:
                field = (gap + 12, y)
                break
        targets.append(((x, y), field))
    return targets


def test_controls_take_no_typing(clatterbox, sound_server, record, work, figures):
    """On each slider's grab and value field: Ctrl+click, then "30" and Enter typed with Ctrl
    still held: nothing is keyed (a shortcut's text) and no control changes; then Ctrl+click and
    "30" and Enter typed after it: each "30" goes to the queue, none into a text field. The
    settings file stays as it was throughout."""
    config = work / "config" / "settings.json"
    config.parent.mkdir(parents=True, exist_ok=True)
    config.write_text(TRAP_SETTINGS)
    app = clatterbox(name="trap")
    wid = str(app.window())
    app.focus()
    subprocess.run(["xdotool", "mousemove", "--window", wid, "540", "600"], check=True)
    time.sleep(0.3)
    targets = slider_targets(load_shot(harness.screenshot(app.wid, work / "trap.png")))
    figures(f"control trap: {len(targets)} sliders, "
            f"{sum(1 for _, field in targets if field)} value fields")
    assert len(targets) == 4 and sum(1 for _, field in targets if field) == 3, targets
    points = [point for grab, field in targets for point in ((grab, field) if field else (grab,))]

    def ctrl_click(x, y, *then):
        subprocess.run(["xdotool", "mousemove", "--window", wid, str(x), str(y),
                        "keydown", "ctrl", "click", "1", *then], check=True)

    recorder = record(work / "trap.raw", channels=2)
    for x, y in points:
        ctrl_click(x, y, "type", "30")
        subprocess.run(["xdotool", "key", "Return", "keyup", "ctrl"], check=True)
        time.sleep(0.1)
    time.sleep(1.0)
    recorder.stop()
    _, level = levels_around(recorder.path, 0, 1e9)
    figures(f"control trap: level with Ctrl held {level:.5f}")
    assert level < 0.001, "a shortcut's text was keyed"
    assert config.read_text() == TRAP_SETTINGS, "a control took the typing"

    def attempt():
        subprocess.run(["xdotool", "key", "Escape"], check=True)  # an earlier attempt's rest
        time.sleep(0.3)
        recorder = record(work / "typed.wav", channels=2)
        for x, y in points:
            ctrl_click(x, y, "keyup", "ctrl")
            type_text("30", 20)
            subprocess.run(["xdotool", "key", "Return"], check=True)
        time.sleep(7.5)  # seven "30 " at 50 wpm: 42 units of 24 ms each, from the first click
        recorder.stop()
        # multimon-ng does not follow 50 wpm; the timing and our own decoding are exact.
        harness.heard(recorder.path, expect=" ".join(["30"] * len(points)), wpm=50, tone=1200,
                      multimon=False)

    harness.retry("typed after Ctrl+click on each slider, heard", 3, attempt,
                  "the sound server or the machine may have been busy")
    assert config.read_text() == TRAP_SETTINGS, "a control took the typing"
    assert app.stderr() == ""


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
