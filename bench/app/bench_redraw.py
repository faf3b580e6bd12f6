#!/usr/bin/python3
"""What the window costs while it sends: whole-process CPU (every thread, the graphics driver's
included) in CPU-seconds per second, and CPU per shown picture, with each picture redrawn only
where it changed and with every picture redrawn whole (CLATTERBOX_FULL_REDRAW=1), sound on (a
PulseAudio null sink) and off (CLATTERBOX_NO_SOUND=1). The window is 1080x720 on an Xvfb of its
own (Mesa's llvmpipe), sending "paris paris " over and over at 20 wpm; the runs alternate.
--direct3d measures that display path (Vulkan on Linux, lavapipe) instead of OpenGL.

bench/app/bench_redraw.py [--build DIR] [--seconds S] [--rounds N] [--direct3d]
"""

import argparse
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))

import harness  # noqa: E402

SETTINGS = '{"wpm": 20, "effective_wpm": 20, "farnsworth": false, "tone_hz": 650, ' \
           '"volume": 0.5, "sound": true}'
TEXT = "paris paris " * 8  # about 19 s at 20 wpm, more than a measurement takes


def cpu_seconds(pid):
    """User and system time of the whole process so far (all its threads)."""
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def pictures_of(stderr):
    for line in stderr.splitlines():
        if "pictures shown" in line:
            return int(line.split("clatterbox: ")[1].split()[0])
    return None


def one_run(binary, args, folder, full, sound, seconds, name, text=TEXT):
    """(CPU-s/s, pictures shown in the whole run, seconds measured, CPU-s in them) of one run:
    `text` typed, then measured for `seconds` from the first key."""
    env = {"CLATTERBOX_REDRAW_COUNT": "1"}
    if full:
        env["CLATTERBOX_FULL_REDRAW"] = "1"
    if not sound:
        env["CLATTERBOX_NO_SOUND"] = "1"
    apps = harness.Apps(binary, folder)
    apps.config.parent.mkdir(parents=True, exist_ok=True)
    apps.config.write_text(SETTINGS)
    app = apps.start(*args, env=env, name=name)
    try:
        app.window()
        app.focus(settle=1.5)
        start_cpu = cpu_seconds(app.pid)
        start = time.monotonic()
        if text:
            subprocess.run(["xdotool", "type", "--delay", "2", text], check=True)
        time.sleep(max(0.0, seconds - (time.monotonic() - start)))
        used = cpu_seconds(app.pid) - start_cpu
        elapsed = time.monotonic() - start
        app.close()
        app.wait(10)
    finally:
        apps.stop_all()
    pictures = pictures_of(app.stderr())
    return used / elapsed if elapsed > 0 else 0.0, pictures, elapsed, used


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--build", default=os.environ.get("CLATTERBOX_BUILD", ROOT / "build"))
    p.add_argument("--seconds", type=float, default=10.0)
    p.add_argument("--rounds", type=int, default=2)
    p.add_argument("--direct3d", action="store_true")
    options = p.parse_args()
    binary = Path(options.build) / "bin" / "clatterbox"
    args = ["--direct3d"] if options.direct3d else []
    if not binary.exists():
        sys.exit(f"{binary} is not built")

    display = harness.Display()
    server = harness.SoundServer()
    os.environ.update(display.env | server.env)
    results = {}
    try:
        with tempfile.TemporaryDirectory(prefix="clatterbox-bench-redraw.") as folder:
            # The pictures a window shows while it starts and idles, taken from each count.
            idle = {}
            for full in (False, True):
                _, pictures, _, _ = one_run(binary, args, folder, full, True, 0.0, "idle",
                                            text="")
                idle[full] = pictures or 0
            for r in range(options.rounds):
                for sound in (True, False):
                    for full in (True, False):
                        rate, pictures, elapsed, used = one_run(
                            binary, args, folder, full, sound, options.seconds, f"run{r}")
                        results.setdefault((sound, full), []).append(
                            (rate, (pictures or 0) - idle[full], elapsed, used))
    finally:
        server.stop()
        display.stop()

    print(f"The window sending \"paris paris\" at 20 wpm, 1080x720 under Xvfb "
          f"({'Vulkan, lavapipe' if options.direct3d else 'OpenGL, llvmpipe'}), "
          f"{options.rounds} rounds of {options.seconds:g} s, the median:")
    print(f"{'sound':<6} {'redraw':<8} {'CPU-s/s':>8} {'pictures/s':>11} {'ms CPU/picture':>15}")
    for sound in (True, False):
        for full in (True, False):
            runs = sorted(results[(sound, full)])
            rate, pictures, elapsed, used = runs[len(runs) // 2]
            per_picture = used / pictures * 1000 if pictures > 0 else float("nan")
            print(f"{'on' if sound else 'off':<6} {'whole' if full else 'part':<8} {rate:8.3f} "
                  f"{pictures / elapsed:11.1f} {per_picture:15.1f}")


if __name__ == "__main__":
    main()
