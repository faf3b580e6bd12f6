"""Huge input end to end under Xvfb with a PulseAudio null sink. Ctrl+V is held for 10 s with 1.1 MB
of text on the clipboard, handed over in X11's incremental transfer as large texts are: the buffer
fills to its bound while the sidetone is recorded. Checked: the process stays under 200 MB, the
"On the air" card keeps changing with the sending, the recording decodes as the start of the text
with every mark and gap in time, the notice about the full buffer shows, and with the buffer full
a keystroke shows within 50 ms. Then the same paste under an address-space limit (prlimit --as):
the program survives it and closes normally. Last, the window closed right after a held paste and
Escape, run after run: every run ends with status 0 and says nothing.
"""

import os
import subprocess
import threading
import time

import pytest

import harness

TEXT = "the quick brown fox jumps over 13 lazy dogs, and 7 more. "
AMBER = (255, 184, 64)

# How often the window is closed after a held paste. A window that died as it closed (an X error
# about a late wake-up of SDL's event loop, see StrayWakeupGuard in src/window/platform.h) did so
# in about one run of eighteen here (20 of 360), so 50 runs by hand (CLATTERBOX_CLOSE_RUNS=50) show
# such a fault 19 times in 20; the test command runs 12, about 25 s, to keep the module's time
# reasonable, and catches it about every other time.
CLOSE_RUNS = int(os.environ.get("CLATTERBOX_CLOSE_RUNS", "12"))


@pytest.fixture(scope="module")
def clipboard(display, tmp_path_factory):
    """A clipboard owner holding 1.1 MB of TEXT over and over, for the module's tests."""
    big = tmp_path_factory.mktemp("clipboard") / "big.txt"
    n = 1_100_000
    big.write_text((TEXT * (n // len(TEXT) + 1))[:n])
    owner = subprocess.Popen([harness.PYTHON, str(harness.ROOT / "scripts" / "lib" / "x11_tool.py"),
                              "serve-clipboard", "root", str(big), "3600"],
                             stdout=subprocess.PIPE, text=True)
    if owner.stdout.readline().strip() != "ready":
        harness.stop_process(owner)
        pytest.fail("the clipboard owner did not start")
    yield big
    harness.stop_process(owner)


@pytest.fixture(scope="module")
def first_run():
    """What the first test measured and the second needs: the largest address space mapped."""
    return {}


def hold_paste(app, seconds):
    """Holds Ctrl+V for that long while sampling the process's memory: the largest resident size
    seen, in MB."""
    peak = 0
    subprocess.run(["xdotool", "keydown", "ctrl+v"], check=True)
    try:
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            peak = max(peak, status_kb(app.pid, "VmRSS"))
            time.sleep(0.2)
    finally:
        subprocess.run(["xdotool", "keyup", "ctrl+v"])
    return peak // 1024


def status_kb(pid, field):
    try:
        for line in open(f"/proc/{pid}/status"):
            if line.startswith(field + ":"):
                return int(line.split()[1])
    except OSError:
        pass
    return 0


def click(wid, x, y):
    """A click the toolkit sees (press and release in different frames)."""
    subprocess.run(["xdotool", "mousemove", "--window", str(wid), str(x), str(y)], check=True)
    time.sleep(0.1)
    subprocess.run(["xdotool", "mousedown", "1"], check=True)
    time.sleep(0.1)
    subprocess.run(["xdotool", "mouseup", "1"], check=True)


def placed_window(clatterbox, **kwargs):
    app = clatterbox(**kwargs)
    app.window()
    subprocess.run(["xdotool", "windowmove", str(app.wid), "0", "0"], capture_output=True)
    time.sleep(0.5)
    return app


def test_ctrl_v_held_with_a_huge_text(clatterbox, sound_server, record, clipboard, work, figures,
                                      first_run):
    # One attempt: the window, the held paste, the recording and the keystrokes; every check is
    # made and what it finds wrong is gathered. On this busy 2-core machine a sound-server glitch
    # or a starved thread can spoil one attempt, so up to three are made (each retry announced),
    # and a fault of ours fails all three.
    def attempt():
        problems = []
        app = placed_window(clatterbox)
        wid = app.wid
        recorder = record(work / "fill.wav", channels=2)
        # The code under the "On the air" card's letter changes at every element boundary while
        # sending.
        watched = {}
        watcher = threading.Thread(target=lambda: watched.update(
            card=harness.x11(harness.x11_tool.watch, wid, 220, 240, 190, 20, 10)))
        watcher.start()
        peak = hold_paste(app, 10)
        watcher.join()
        amber = harness.x11(harness.x11_tool.count_colour, wid, 0, 690, 1080, 30, AMBER)
        # Let the window finish the repeats it still has queued, then Pause, so the character
        # being sent finishes and the recording ends on whole characters.
        time.sleep(3)
        click(wid, 40, 24)
        time.sleep(1.5)
        recorder.stop()

        figures(f"memory: largest resident size while Ctrl+V was held: {peak} MB")
        if not 0 < peak < 200:
            problems.append(f"memory {peak} MB")
        if not app.alive():
            problems.append("the program ended")
        changes, longest = watched["card"]
        figures(f"on-the-air card: {changes} changes in 10 s, longest unchanged {longest:.3f} s")
        # At 20 wpm no element lasts more than 0.24 s (the word gap after a letter gap).
        if changes < 20 or longest >= 0.5:
            problems.append(f"card unchanged for {longest:.3f} s ({changes} changes)")
        figures(f"the full-buffer notice: {amber} px of amber")
        if amber <= 20:
            problems.append(f"no notice ({amber} px)")

        # What was heard: the start of the text, timed exactly (a break in the tone fails the
        # timing).
        try:
            report = harness.heard(recorder.path, wpm=20, tone=650, multimon=False)
            heard = " ".join(r["text"] for r in report["runs"])
            figures(f"heard: {heard}")
            expected = " ".join((TEXT + TEXT).upper().split())
            if len(heard) < 20 or not expected.startswith(heard):
                problems.append(f'heard "{heard}"')
        except AssertionError as e:
            problems.append(f"the recording does not decode with exact timing: {e}")

        # Keystroke to frame with the buffer full (paused, so nothing else changes): five
        # presses; the median counts, as the machine's other load can delay any single one.
        times = []
        for _ in range(5):
            took = harness.x11(harness.x11_tool.wait_change, wid, 0, 690, 1080, 30, 2,
                               ["key", "BackSpace"])
            times.append(9 if took is None else round(took, 3))
            time.sleep(0.2)
        median = sorted(times)[2]
        figures(f"keystroke to frame with the buffer full: {times} s (median {median} s)")
        if median > 0.05:
            problems.append(f"keystroke to frame {median} s")
        first_run["vmpeak_kb"] = status_kb(app.pid, "VmPeak")
        app.close()
        status = app.wait(10)
        if status != 0:
            problems.append(f"close status {status}")
        assert not problems, "; ".join(problems)

    harness.retry("Ctrl+V held", 3, attempt,
                  "timing depends on the sound server and the machine's load")


def test_survives_ctrl_v_held_under_an_address_space_limit(clatterbox, sound_server, clipboard,
                                                           figures, first_run):
    # The limit leaves 256 MB over what the first run ever mapped: a queue that grew with every
    # paste would pass it within seconds (each held second pastes tens of megabytes).
    if "vmpeak_kb" not in first_run:
        pytest.fail("the run without a limit did not measure its peak")
    vmpeak = first_run["vmpeak_kb"]
    limit = vmpeak * 1024 + 256 * 1024 * 1024
    figures(f"address-space limit: {limit // 1048576} MB (first run's peak {vmpeak // 1024} MB)")
    app = placed_window(clatterbox, name="limited", wrapper=("prlimit", f"--as={limit}"))
    peak = hold_paste(app, 10)
    time.sleep(1)
    assert app.alive(), f"ended under the limit: {app.stderr()}"
    figures(f"survives Ctrl+V held under the limit (largest resident size {peak} MB)")
    app.close()
    assert app.wait(10) == 0


def test_closes_cleanly_after_a_held_paste(clatterbox, clipboard, figures):
    # Ctrl+V held for a second with the huge text, Escape, and the window closed at once with the
    # keys still down, as a user who gives up on a paste would: the window goes right after a
    # second of pastes, frames and repaint requests. Without sound (CLATTERBOX_NO_SOUND): the
    # silent clock's thread keys the text then, and with no sound stream to close the window
    # goes quickest after its last event, which is when a request still on its way to the X
    # server finds the window gone.
    failures = []
    for run in range(1, CLOSE_RUNS + 1):
        app = clatterbox(name=f"close{run}", env={"CLATTERBOX_NO_SOUND": "1"})
        app.window()
        app.focus(0.3)
        subprocess.run(["xdotool", "keydown", "ctrl+v"], check=True)
        try:
            time.sleep(1)
            subprocess.run(["xdotool", "key", "Escape"], check=True)
            app.close()
            status = app.wait(20)
        finally:
            subprocess.run(["xdotool", "keyup", "ctrl+v"])
        if status is None:
            app.stop()
        said = app.stderr().strip()
        if status != 0 or said:
            failures.append(f"run {run}: status {status}, stderr {said[:300]!r}")
    figures(f"closed cleanly in {CLOSE_RUNS - len(failures)} of {CLOSE_RUNS} runs")
    assert not failures, "; ".join(failures)
