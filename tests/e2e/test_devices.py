"""The output chosen by name: two null sinks in one PulseAudio server, each monitor recorded. The
tone is heard exactly on the chosen one and nothing on the other, from clatterbox-send --device
and from the window; --list-devices names both sinks as SDL lists them; a name that is not there
gives its status, one line, and the sending at its pace."""

import subprocess
import time

import numpy as np
import pytest

import harness

RIG = "RigSoundCard"
HEADSET = "Headset"


@pytest.fixture(scope="module")
def sinks():
    server = harness.TwoSinkServer()
    yield server
    server.stop()


NAMES = {sink: description for sink, (description, _) in harness.TwoSinkServer.SINKS.items()}


def record_both(sinks, work, name):
    """Recorders of both monitors (mono, 48000 Hz), started together so that one lead serves
    both: a new stream on an idle null sink stalls for up to 2 s."""
    recorders = {sink: harness.Recorder(sinks.sink(sink), work / f"{name}-{sink}.raw", lead=0)
                 for sink in NAMES}
    time.sleep(2)
    return recorders


def peak_dbfs(path):
    x = np.frombuffer(path.read_bytes(), dtype="<i2").astype(np.float64) / 32768.0
    return 20 * np.log10(max(float(np.max(np.abs(x))) if x.size else 0.0, 1e-9))


def assert_silent(path):
    level = peak_dbfs(path)
    assert level < -50, f"{path.name}: a tone at {level:.1f} dBFS where none should be"


def test_list_devices_names_both_sinks(send, sinks, figures):
    process = subprocess.run([str(send.binary), "--list-devices"], capture_output=True, text=True,
                             env=harness.environment(send.env | sinks.env), timeout=20)
    figures(f"--list-devices: {process.stdout.splitlines()}")
    assert process.returncode == 0, process.stderr
    assert sorted(process.stdout.splitlines()) == sorted([RIG, HEADSET])
    assert process.stderr == ""


def test_list_devices_without_sound_exits_3(send):
    process = subprocess.run([str(send.binary), "--list-devices"], capture_output=True, text=True,
                             env=harness.environment(send.env | {"CLATTERBOX_NO_SOUND": "1"}),
                             timeout=20)
    assert process.returncode == 3
    assert process.stdout == ""
    assert process.stderr == "No sound (turned off): no outputs to list\n"


@pytest.mark.parametrize("chosen, other", [("rig", "headset"), ("headset", "rig")])
def test_sender_plays_on_the_chosen_output_only(send, sinks, work, chosen, other):
    name = NAMES[chosen]

    def attempt():
        recorders = record_both(sinks, work, "send")
        status, err, _ = send.run("--device", name, "paris paris", env=sinks.env, timeout=60)
        for recorder in recorders.values():
            recorder.stop(tail=0.3)
        assert status == 0 and err.splitlines() == [f"Sound: {name}"], f"status {status}: {err}"
        harness.heard(recorders[chosen].path, expect="PARIS PARIS", wpm=20, tone=650)
        assert_silent(recorders[other].path)

    harness.retry(f"heard on {name}", 4, attempt,
                  "the null sink now and then drops a few milliseconds on a busy machine")


def test_sender_missing_output_keeps_the_pace(send, sinks, work, figures):
    recorders = record_both(sinks, work, "missing")
    status, err, took = send.run("--device", "Nope", "paris", env=sinks.env, timeout=60)
    for recorder in recorders.values():
        recorder.stop(tail=0.3)
    figures(f"missing output: \"paris\" took {took:.2f} s on the silent clock "
            f"(2.58 s of sending at 20 wpm)")
    assert status == 3
    assert err.splitlines() == ["No sound (device not found: Nope)"]
    # 43 units of 60 ms from the first dot to the end of the last letter's gap.
    assert 2.5 <= took < 6
    for recorder in recorders.values():
        assert_silent(recorder.path)


# --- The window --------------------------------------------------------------------------------

# Where the output box and its entries stand in a 1080 x 720 window (window coordinates): the box
# in the sound row, the list below it, "Default" first.
OUTPUT_BOX = (595, 51)
ENTRY_Y = {"Default": 74, RIG: 90, HEADSET: 106}


def click(wid, x, y):
    subprocess.run(["xdotool", "mousemove", "--window", str(wid), str(x), str(y), "click", "1"],
                   check=True)


def heard_typed_on(app, sinks, work, sink, name):
    """Types "paris" into the window and checks it is heard on `sink` alone."""
    def attempt():
        recorders = record_both(sinks, work, f"window-{sink}")
        app.focus(settle=0.2)
        subprocess.run(["xdotool", "type", "--delay", "30", "paris"], check=True)
        time.sleep(4.5)  # PARIS at 20 wpm: 43 units of 60 ms
        for recorder in recorders.values():
            recorder.stop()
        harness.heard(recorders[sink].path, expect="PARIS", wpm=20, tone=650)
        for other in NAMES:
            if other != sink:
                assert_silent(recorders[other].path)

    harness.retry(f"typed paris heard on {name}", 3, attempt,
                  "the sound server or the machine may have been busy")


def test_window_output_chosen_in_the_box(clatterbox, sinks, work):
    app = clatterbox(env=sinks.env, name="box")
    wid = app.window()
    app.focus()
    # "Default", the entry in use, is marked when the list is open: its row, between the top
    # panel and the cards while the list is shut, changes colour.
    shut = harness.pixel(wid, OUTPUT_BOX[0], ENTRY_Y["Default"])
    click(wid, *OUTPUT_BOX)
    time.sleep(0.5)
    shot = harness.screenshot(wid, work / "box-open.png")
    assert harness.pixel(wid, OUTPUT_BOX[0], ENTRY_Y["Default"]) != shut, f"no list: {shot}"
    click(wid, OUTPUT_BOX[0] - 60, ENTRY_Y[RIG])
    time.sleep(0.5)
    shot = harness.screenshot(wid, work / "box-rig.png")
    assert harness.pixel(wid, OUTPUT_BOX[0], ENTRY_Y["Default"]) == shut, f"list still open: {shot}"
    # The stream now plays into the rig's sink, and only there.
    inputs = sinks.pactl("list", "short", "sink-inputs").stdout.decode().splitlines()
    sink_ids = {line.split()[1]: line.split()[0]
                for line in sinks.pactl("list", "short", "sinks").stdout.decode().splitlines()}
    assert [line.split()[1] for line in inputs] == [sink_ids["rig"]], inputs
    heard_typed_on(app, sinks, work, "rig", RIG)
    assert app.stderr() == ""


def test_window_missing_output_says_so_and_keeps_sending(clatterbox, sinks, work, send):
    # The window reads the output from its settings file, as the sender does.
    config = work / "config" / "settings.json"
    config.parent.mkdir(parents=True, exist_ok=True)
    config.write_text('{"output_device": "Nope"}\n')
    app = clatterbox(env=sinks.env, name="missing")
    app.window()
    assert app.stderr() == "clatterbox: sound: device not found: Nope\n"
    config.write_text(f'{{"output_device": "{RIG}"}}\n')
    rig = clatterbox(env=sinks.env, name="rig")
    rig.window()
    heard_typed_on(rig, sinks, work, "rig", RIG)
