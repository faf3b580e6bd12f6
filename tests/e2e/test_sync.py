"""The window against the ear, measured from outside under Xvfb with a PulseAudio null sink
(tools/sync_probe.py polls the key lamp's pixel while it records the sink's monitor, one monotonic
clock for both): the lamp lights and goes dark with the tone's 50 % points, a key press is heard
within 100 ms, both also after the sound has rested, and when the sound server dies mid-send the
error line is printed once and the sending keeps its pace. Timing through a sound server on a busy machine: every check makes up to
three announced attempts; a fault of ours fails all of them.
"""

import json
import os
import subprocess
import time
from pathlib import Path

import pytest

import harness
import idle_cost

# Measured with the same probe on this machine before the window showed the key as heard.
BEFORE = ("lamp vs tone median -19.2 ms (lit -20.0, dark -18.7), edges -38.5 to +29.0 ms; "
          "key press to tone 54-90 ms (median 73.5)")
LAMP_MEDIAN_MS = 8  # |median| of window minus tone
LAMP_EDGE_MS = 17  # every edge: one frame at 60 Hz
LAMP_EDGES = 56  # "paris paris": 28 dots and dashes, each lit and dark
PARIS_EDGES = 28
REST_SECONDS = 3  # nothing queued or keyed this long, the sound stops asking for samples
IDLE_SECONDS = 5
KEY_TO_TONE_MS = 100
PACE_SHARE = 0.03  # after a lost device: the dashes and gaps together within 3 % of 180 ms each
BUSY = "the sound server or the machine may have been busy"


@pytest.fixture(scope="module", autouse=True)
def before(figures):
    figures(f"before (window showing the key when rendered): {BEFORE}")


@pytest.fixture
def fresh_window(clatterbox):
    """fresh_window(env=None, wrapper=()): a new window for each attempt (the earlier one stopped first),
    focused and settled."""
    started = []

    def start(env=None, wrapper=()):
        for app in started:
            app.stop()
        app = clatterbox(env=env, wrapper=wrapper)
        started.append(app)
        app.window()
        app.focus(settle=1)
        return app
    return start


def probe(work, mode, wid, *args):
    """tools/sync_probe.py in a process of its own, as it is run by hand: its millisecond polls
    then see no pause of the test runner's (its garbage collection over pytest's objects).
    Returns its figures."""
    out = work / f"{mode}.json"
    done = subprocess.run([harness.PYTHON, str(harness.ROOT / "tools" / "sync_probe.py"), mode,
                           str(wid), *args, "--json", str(out)], capture_output=True, text=True)
    assert done.returncode == 0, f"could not measure: {done.stderr.strip()}"
    return json.loads(out.read_text())


def nice_level(pid):
    """The nice level of the process's main thread, the window's."""
    return int(open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()[16])


def test_lamp_lights_and_goes_dark_with_the_tone(fresh_window, sound_server, work, figures):
    def attempt():
        app = fresh_window()
        # The window thread asks for nice -10, which root gets at once (an ordinary user through
        # RealtimeKit), so that a busy machine does not hold its frames back.
        nice = nice_level(app.pid)
        figures(f"window thread's nice level: {nice}")
        if os.geteuid() == 0:
            assert nice == -10, f"the window thread runs at nice {nice}"
        d = probe(work, "lamp", app.wid, "--text", "paris paris", "--seconds", "9")
        figures(f"lamp vs tone (window minus tone): {d['lamp']}; lit: {d['lamp_rise']}; "
                f"dark: {d['lamp_fall']}; lever contact (past half its swing): "
                f"{d.get('lever_contact')}")
        lamp = d["lamp"]
        assert lamp["count"] == LAMP_EDGES and lamp["unmatched"] == 0, lamp
        assert abs(lamp["median_ms"]) <= LAMP_MEDIAN_MS, lamp
        assert max(abs(lamp["min_ms"]), abs(lamp["max_ms"])) <= LAMP_EDGE_MS, lamp

    harness.retry("lamp lights and goes dark with the tone", 3, attempt, BUSY)


# The window's audio thread scheduled as each set-up allows: (wrapper, the scheduling expected,
# or None where only root can tell). Without CAP_SYS_NICE and with no system bus nothing can grant
# real time, so the window keeps the longer queue.
NO_PRIORITY = ["env", "DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent", "setpriv",
               "--inh-caps=-sys_nice", "--bounding-set=-sys_nice"]
SCHEDULING = [
    pytest.param([], "RR", id="realtime"),
    pytest.param(NO_PRIORITY, "TS", id="no-priority"),
]


def audio_thread_class(pid):
    """The window's audio thread (SDL names it SDLAudio...) as ps names its class: RR, FF or TS;
    None while no such thread is seen."""
    for task in sorted(Path(f"/proc/{pid}/task").glob("*")):
        try:
            if "SDLAudio" not in (task / "comm").read_text():
                continue
            policy = int((task / "stat").read_text().rsplit(")", 1)[1].split()[38])
        except (OSError, IndexError):
            continue
        return {0: "TS", 1: "FF", 2: "RR"}.get(policy, str(policy))
    return None


@pytest.mark.parametrize("wrapper, scheduling", SCHEDULING)
def test_key_press_is_heard_within_100_ms(fresh_window, sound_server, work, figures, wrapper,
                                          scheduling):
    if scheduling == "RR" and os.geteuid() != 0:
        pytest.skip("real-time priority without RealtimeKit needs root")

    def attempt():
        app = fresh_window(wrapper=wrapper)
        # The stream's queue follows the audio thread's scheduling: 256-frame buffers, four
        # queued, with real time; 512 and six without.
        seen = audio_thread_class(app.pid)
        queue = sound_server.stream_queue()
        d = probe(work, "keystroke", app.wid, "--count", "5")
        figures(f"{scheduling}: audio thread class {seen}, the stream's buffer + sink latency "
                f"{queue}; key press to tone (xdotool key to the first 50 % point): "
                f"{d['latency']} all: {d['latencies_ms']}; from xdotool's end: "
                f"{d['from_xdotool_end']}")
        assert seen == scheduling, f"the audio thread runs as {seen}"
        assert d["heard"] == d["presses"], d
        assert d["latency"]["max_ms"] < KEY_TO_TONE_MS, d

    harness.retry(f"key press heard within {KEY_TO_TONE_MS} ms ({scheduling})", 3, attempt, BUSY)


def test_after_a_rest_the_first_element_is_whole_and_in_step(fresh_window, sound_server, record,
                                                              work, figures):
    # Idle past the sound's rest (nothing asked of the stream), then typed: the tone is heard as
    # soon as a key press on a flowing stream is, its first dot whole and every element exact, the
    # lamp with it; the same for presses each after a rest of its own.
    def attempt():
        app = fresh_window()
        time.sleep(REST_SECONDS)
        # Before anything records the sink's monitor, which the server would work for.
        program, sound = idle_cost.measure([app.pid, sound_server.pid], IDLE_SECONDS)
        figures(f"idle CPU while resting: program {program:.4f} CPU-s/s, sound server "
                f"{sound:.4f}, together {program + sound:.4f}")
        recorder = record(work / "rested.wav")
        d = probe(work, "lamp", app.wid, "--text", "paris", "--seconds", "4", "--settle", "1")
        figures(f"after a rest, lamp vs tone (window minus tone): {d['lamp']}")
        harness.heard(recorder.stop(tail=0.3), expect="PARIS", wpm=20, tone=650)
        lamp = d["lamp"]
        assert lamp["count"] == PARIS_EDGES and lamp["unmatched"] == 0, lamp
        assert abs(lamp["median_ms"]) <= LAMP_MEDIAN_MS, lamp
        # The first edge is the one a rest could put off: the rested stream opens with a few
        # milliseconds of silence, so that the window has a picture's time to show it.
        first, *rest = d["lamp_offsets_ms"]
        figures(f"after a rest, the lamp's first edge {first:+.1f} ms, the worst of the others "
                f"{max(rest, key=abs):+.1f} ms")
        assert max(abs(x) for x in [first, *rest]) <= LAMP_EDGE_MS, d["lamp_offsets_ms"]

        d = probe(work, "keystroke", app.wid, "--count", "2", "--settle", str(REST_SECONDS + 1),
                  "--gap", str(REST_SECONDS + 1))
        figures(f"key press to tone after a rest: {d['latency']} all: {d['latencies_ms']}")
        assert d["heard"] == d["presses"], d
        assert d["latency"]["max_ms"] < KEY_TO_TONE_MS, d

    harness.retry("first element after a rest whole and in step", 3, attempt, BUSY)


def test_lost_sound_server_one_error_line_and_the_pace_kept(fresh_window, sound_servers, work,
                                                            figures):
    # Ten T at 20 wpm: dashes of 180 ms and letter gaps of 180 ms. The server is killed 1 s in;
    # the lamp keeps that pace on the silent clock (SDL's own schedule for a lost device, which
    # drove the sending before, runs about 6 % fast and drifts with the load), and stderr has the
    # one error line. Each attempt has a sound server of its own, since the last one is dead.
    def attempt():
        server = sound_servers()
        app = fresh_window(env=server.env)
        d = probe(work, "pace", app.wid, "--text", "tttttttttt", "--seconds", "4.5",
                  "--then-after", "1", "--then", f"kill -9 {server.pid}")
        time.sleep(0.5)
        figures(f"after the sound server was killed: lamp lit {d['lit_ms']} ms, dark "
                f"{d['dark_ms']} ms; stderr: {app.stderr().replace(chr(10), '|')}")
        assert app.stderr().rstrip("\n") == "clatterbox: sound error: audio device removed"
        lit, dark = d["lit_ms"], d["dark_ms"]
        assert len(lit) >= 4, d
        # Each stretch is one frame-paced picture late or early at either end; the pace is their
        # sum.
        assert all(abs(v - 180) <= 3 * LAMP_EDGE_MS for v in lit + dark), d
        pace = sum(lit + dark[:len(lit) - 1]) / ((2 * len(lit) - 1) * 180)
        assert abs(pace - 1) <= PACE_SHARE, f"pace {pace:.4f} of the set one"

    harness.retry("lost sound server", 3, attempt, "the machine may have been busy")
