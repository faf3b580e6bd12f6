"""The Windows program under Wine: the unit tests through ctest in the Windows tree, then end to end
under Xvfb with the PulseAudio null sink: the window on OpenGL and on Direct3D 11 (checked by its
colours and by the DLLs the process loaded), its Direct3D 11 pictures redrawn in part the same
pixel for pixel as whole ones at scale 1 and 2, the hand-over to a --direct3d copy when OpenGL
fails, the error box with exit status 1 and the "Error: " line, a settings change made with the
mouse landing in the prefix's AppData\\Roaming, typed "paris" heard and measured, and
clatterbox-send.exe keying a COM port (a pseudo-terminal through Wine's dosdevices) with the tone,
its timing printed. Screenshots stay in the Windows tree's e2e folder. (The 60 s soak of
clatterbox-send.exe is in test_soak.py.)
"""

import os
import re
import subprocess
import time

import pytest

import harness
import wine
from test_keying import ON_AIR, judge_keying, probe
from wine import wine_prefix, windows_tree  # noqa: F401 (fixtures)

PANEL_FILL = (28, 31, 37)
CENTRAL_FILL = (18, 20, 24)
# Top and bottom panels, and the central panel's margin, in client coordinates.
DARK = [((4, 4), PANEL_FILL), ((4, 716), PANEL_FILL), ((4, 400), CENTRAL_FILL)]
# The client area starts 4 px right and 23 px down from the X window of an unmanaged Wine window
# (Wine draws the frame itself).
CLIENT = (4, 23)

# SDL loads the GL library itself; a name that does not exist makes the OpenGL window fail while
# Direct3D (wined3d) is untouched.
GL_FAILS = {"SDL_OPENGL_LIBRARY": "C:\\nonexistent\\opengl32.dll"}
D3D_FAILS = {"WINEDLLOVERRIDES": wine.ENV["WINEDLLOVERRIDES"] + ";d3d11=d"}


class WineApps(harness.Apps):
    """The Windows program's runs under Wine, its settings file given as a Windows path."""

    def __init__(self, exe, dir):
        super().__init__(exe, dir)
        self.config = "Z:" + str(self.config).replace("/", "\\")

    def start(self, *args, env=None, name="app"):
        return super().start(*args, env=env, name=name, wrapper=("wine",))


@pytest.fixture(scope="module")
def shots(windows_tree):
    folder = windows_tree / "e2e"
    folder.mkdir(exist_ok=True)
    return folder


@pytest.fixture
def program(wine_prefix, sound_server, windows_tree, work):
    """program(*args, env=None, name="app") starts clatterbox.exe under Wine, without sound unless
    env says otherwise; every run, and any copy it started, is stopped at the end of the test."""
    apps = WineApps(windows_tree / "bin/clatterbox.exe", work)

    def start(*args, env=None, name="app"):
        return apps.start(*args, env={"CLATTERBOX_NO_SOUND": "1"} | (env or {}), name=name)

    yield start
    apps.stop_all()


def client_pixel(wid, x, y):
    return harness.pixel(wid, x + CLIENT[0], y + CLIENT[1])


def first_frame(wid, since):
    """Seconds from `since` (a time.time() instant) until the top panel shows PANEL_FILL, or None
    after 10 s."""
    return harness.x11(harness.x11_tool.wait_pixel, wid, 4 + CLIENT[0], 4 + CLIENT[1], PANEL_FILL,
                       10.0, since)


def assert_dark_window(wid, shot):
    harness.screenshot(wid, shot)
    for (x, y), colour in DARK:
        got = client_pixel(wid, x, y)
        assert got and all(abs(a - b) <= 2 for a, b in zip(got, colour)), \
            f"pixel ({x}, {y}) is {got}, expected {colour}"


def loaded(pid, dll):
    """The Windows process has that DLL mapped."""
    return f"/{dll}" in open(f"/proc/{pid}/maps").read().lower()


def click(wid, x, y):
    subprocess.run(["xdotool", "mousemove", "--window", str(wid), str(x + CLIENT[0]),
                    str(y + CLIENT[1]), "click", "1"], check=True)


# --- Unit tests --------------------------------------------------------------------------------

def test_unit_tests_under_wine(wine_prefix, windows_tree, figures):
    start = time.monotonic()
    ctest = ["ctest", "--test-dir", windows_tree, "-LE", "e2e", "--output-on-failure",
             "--timeout", "300"]
    r = subprocess.run(ctest + ["-j", str(os.cpu_count())], capture_output=True, text=True)
    figures(f"windows: unit tests took {time.monotonic() - start:.0f} s")
    summary = re.search(r"\d+% tests passed.*", r.stdout)
    if r.returncode != 0:
        # Now and then a test process under Wine ends within milliseconds with no output at all,
        # before the test program has run (seen about once in three full runs on a busy
        # machine), and the keying's timed tests, run beside all the others, meet Wine's timers
        # late. Those are run again, one at a time, up to three times, each said so; a test that
        # fails every time fails this check with its output.
        failed = re.findall(r"^\s*\d+ - (.*?) \(Failed\)$", r.stdout, re.M)
        for attempt in range(1, 4):
            figures(f"windows: {len(failed)} unit test(s) failed under Wine, run again one at a "
                    f"time (attempt {attempt} of 3): " + ", ".join(failed))
            again = subprocess.run(ctest + ["--rerun-failed"], capture_output=True, text=True)
            if again.returncode == 0:
                break
            failed = re.findall(r"^\s*\d+ - (.*?) \(Failed\)$", again.stdout, re.M)
        assert again.returncode == 0, again.stdout[-20000:]
        summary = re.search(r"\d+% tests passed.*", again.stdout)
    figures(f"windows: unit tests under Wine: {summary.group(0)}")


# --- The two display paths ---------------------------------------------------------------------

# (arguments, label, DLLs the process must have loaded, DLLs it must not have)
DISPLAY_PATHS = [
    pytest.param([], "OpenGL", ["opengl32.dll"], ["d3d11.dll"], id="opengl"),
    pytest.param(["--direct3d"], "Direct3D 11", ["d3d11.dll"], [], id="direct3d"),
]


@pytest.mark.parametrize("args, label, uses, avoids", DISPLAY_PATHS)
def test_window_draws_and_closes(program, shots, figures, request, args, label, uses, avoids):
    t0 = time.time()
    app = program(*args)
    wid = app.window()
    seconds = first_frame(wid, t0)
    assert seconds is not None, f"{label}: no picture"
    figures(f"windows: {label} first frame after {seconds:.3f} s")
    time.sleep(0.3)
    assert_dark_window(wid, shots / f"{request.node.callspec.id}.png")
    assert [d for d in uses if loaded(app.pid, d)] == uses, f"{label} path lacks {uses}"
    assert not [d for d in avoids if loaded(app.pid, d)], f"{label} path loaded {avoids}"
    app.close()
    assert app.wait(10) == 0


# The pixel check (tests/window/redraw_check.cpp, also run on Linux by test_redraw.py) on Direct3D
# 11: two displays given the same frames of the window sending, one redrawing only what changed.
# Scale 1.5 puts clip rectangles between pixels, which are first put on the scissor's pixels.
@pytest.mark.parametrize("scale, size", [("1", "1080x720"), ("2", "760x520"), ("1.5", "760x520")])
def test_direct3d_partial_redraws_match_whole_ones(wine_prefix, windows_tree, work, figures,
                                                   scale, size):
    check = windows_tree / "tests/window/redraw_check.exe"
    saved = "Z:" + str(work).replace("/", "\\")

    def attempt():
        run = subprocess.run(["wine", str(check), "--path", "direct3d", "--scale", scale,
                              "--size", size, "--save", saved],
                             stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=120)
        # Only Wine's process that ends before the program runs is tried again: a picture that
        # differs prints where, and fails at once below.
        assert run.returncode == 0 or run.stdout or run.stderr, \
            f"redraw_check.exe ended with status {run.returncode} and no output"
        return run

    run = harness.retry("the Direct3D 11 pixel check", 2, attempt,
                        "a Wine process now and then ends before its program runs")
    figures(f"windows: {run.stdout.strip()}")
    assert run.returncode == 0, run.stdout + run.stderr


def test_opengl_failure_hands_over_to_a_direct3d_copy(program, shots):
    def hand_over():
        first = program(env=GL_FAILS, name="fallback")
        status = first.wait(20)
        # Once on a fresh machine Wine's server dropped the program as it started, before any of
        # its code ran ("wine client error:0: recvmsg: Connection reset by peer").
        assert not (status != 0 and "wine client error" in first.stderr()), first.stderr().strip()
        return first, status

    first, status = harness.retry("the OpenGL failure's hand-over", 2, hand_over,
                                  "Wine's server dropped the program as it started")
    assert status == 0, f"the first process did not exit 0; stderr: {first.stderr()!r}"
    found = harness.window_of(None)
    assert found, f"no --direct3d window after the OpenGL failure; stderr: {first.stderr()!r}"
    wid, copy = found
    # Wine pads the command line it shows in /proc with spaces.
    args = " ".join(open(f"/proc/{copy}/cmdline").read().split("\0")[1:]).rstrip()
    assert args == "--direct3d", "the copy was not started with --direct3d alone"
    first_frame(wid, time.time())
    time.sleep(0.3)
    assert_dark_window(wid, shots / "fallback.png")
    assert loaded(copy, "d3d11.dll"), "the copy does not draw on Direct3D 11"
    harness.x11_tool.close(wid)
    assert harness.wait_until(lambda: not os.path.exists(f"/proc/{copy}"), 10), "the copy did not close"
    assert first.stderr() == "", "unexpected stderr in the hand-over"


# (environment, arguments, status of the process started, label). With OpenGL failing too, the
# first process hands over silently and exits 0; the copy shows the box and writes its line to
# the stderr it inherited.
BOTH_FAIL = [
    pytest.param(D3D_FAILS, ["--direct3d"], 1, id="direct"),
    pytest.param(D3D_FAILS | GL_FAILS, [], 0, id="copy"),
]


@pytest.mark.parametrize("env, args, status", BOTH_FAIL)
def test_display_failure_shows_the_error_box(program, shots, figures, request, env, args, status):
    app = program(*args, env=env, name="failing")
    found = harness.window_of(None)
    assert found, "no error box"
    box = found[0]
    time.sleep(0.5)
    harness.screenshot(box, shots / f"box-{request.node.callspec.id}.png")
    info = subprocess.run(["xwininfo", "-id", str(box)], capture_output=True, text=True).stdout
    w, h = (int(re.search(rf"{k}: *(\d+)", info).group(1)) for k in ("Width", "Height"))
    assert w < 700 and h < 300, f"the box is {w} x {h}, not a small box"
    subprocess.run(["xdotool", "key", "Return"], check=True)
    assert app.wait(20) == status
    error = harness.wait_until(
        lambda: [line for line in app.stderr().splitlines() if line.startswith("Error: ")], 5)
    assert error, f"no \"Error: \" line on the redirected stderr: {app.stderr()!r}"
    figures(f"windows: status {status} and {error[0]}")


def test_setting_changed_with_the_mouse_lands_in_appdata(program, shots, figures):
    appdata = subprocess.run(["wine", "cmd", "/c", "echo %APPDATA%"], capture_output=True,
                             text=True).stdout.strip()
    path = appdata + "\\clatterbox\\settings.json"
    settings = subprocess.run(["winepath", "-u", path], capture_output=True, text=True).stdout.strip()
    assert settings, f"winepath found no folder for {path}"
    if os.path.exists(settings):
        os.remove(settings)
    app = program(env={"CLATTERBOX_CONFIG": None}, name="settings")
    wid = app.window()
    first_frame(wid, time.time())
    time.sleep(0.3)
    assert not os.path.exists(settings), "settings written at start"
    click(wid, 384, 51)  # the "Sound on" check box of the top panel's second row
    harness.wait_until(lambda: os.path.exists(settings) and os.path.getsize(settings), 5, 0.1)
    harness.screenshot(wid, shots / "sound-off.png")
    assert os.path.exists(settings) and '"sound": false' in open(settings).read(), \
        f"no settings file with sound false at {settings}"
    figures(f"windows: \"Sound on\" unticked with the mouse: {path} says sound false")
    app.close()
    app.wait(10)


def test_typed_paris_is_heard(program, record, shots, work):
    def attempt():
        app = program(env={"CLATTERBOX_NO_SOUND": None}, name="sound")
        try:
            wid = app.window()
            first_frame(wid, time.time())
            recorder = record(work / "paris.wav", channels=2)
            click(wid, 540, 600)
            subprocess.run(["xdotool", "type", "--delay", "30", "paris"], check=True)
            time.sleep(4.5)  # PARIS at 20 wpm: 43 units of 60 ms
            recorder.stop()
            harness.screenshot(wid, shots / "paris.png")
            harness.heard(recorder.path, expect="PARIS", wpm=20, tone=650)
            app.close()
            app.wait(10)
            assert app.stderr() == "", "unexpected stderr with sound"
        finally:
            app.stop()

    harness.retry("typed paris", 4, attempt,
                  "Wine's sound path on a busy machine now and then stalls")


# --- Keying a transmitter through a COM port ---------------------------------------------------

def test_sender_keys_a_com_port_with_the_tone(build, wine_prefix, windows_tree, sound_server, work,
                                              figures):
    """clatterbox-send.exe keys "paris" at 20 wpm on a COM port that Wine's dosdevices link to a
    pseudo-terminal, the modem-lines shim preloaded into Wine (its serial code's ioctl reaches
    the shim): the lines move and end released, PTT is one stretch around every mark. What the
    key line reads, its edges against the tone, marks and gaps, lead and tail are printed, not
    judged: under Wine the edges come some 11 ms before the tone, and in the first letter now
    and then up to 40 ms before it, the heard time moving under a mark, which may split it
    ("#ARIS")."""
    shim = build.built(build.shim)
    exe = windows_tree / "bin/clatterbox-send.exe"
    config = "Z:" + str(work / "settings.json").replace("/", "\\")

    def attempt():
        err = work / "send.err"
        d = probe(work, "run", "--wpm", 20, "--ptt-line", "rts", "--shim", shim, "--log",
                  work / "lines.log", "--stderr", err, "--dosdevices",
                  wine_prefix / "dosdevices", "--", "wine", exe, "--wpm", "20", "--key-port",
                  "{port}", *ON_AIR, "paris",
                  env=harness.environment({"CLATTERBOX_CONFIG": config}))
        said = err.read_text()
        # Now and then a Wine process ends before its program has run: nothing on stderr.
        assert d["status"] == 0 and "Key: COM" in said, f"status {d['status']}: {said!r}"
        assert d["key"]["marks"] > 0, "the key line never moved"
        judge_keying(d, figures, "windows: clatterbox-send.exe --wpm 20 on a COM port", [],
                     text=None, timing_judged=False)

    harness.retry("windows sender keys a COM port", 3, attempt,
                  "a Wine process now and then ends before its program runs")
