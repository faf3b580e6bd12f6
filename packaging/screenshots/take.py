#!/usr/bin/python3
"""Takes packaging/screenshots/main.png, the screenshot of the README and the AppStream metainfo:
the real window at its first size (1080x720) under Xvfb, playing into a null sink, while it sends
some typed text.

Usage: packaging/screenshots/take.py [PROGRAM]   (default: build/bin/clatterbox)
"""

import contextlib
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))

import harness  # noqa: E402

OUT = ROOT / "packaging" / "screenshots" / "main.png"
# The key lamp, right of the "On the air" card's title row.
LAMP = (581, 108)


def lamp_lit(shot):
    """Whether the key lamp is lit red in the picture."""
    at = "p{%d,%d}" % LAMP
    red, green = subprocess.run(
        ["convert", str(shot), "-format", f"%[fx:int(255*{at}.r)] %[fx:int(255*{at}.g)]", "info:"],
        capture_output=True, text=True, check=True).stdout.split()
    return int(red) > 200 and int(green) < 120


def type_text(wid, text):
    subprocess.run(["xdotool", "type", "--delay", "40", "--window", str(wid), text], check=True)


def main(argv):
    program = Path(argv[1]).resolve() if len(argv) > 1 else ROOT / "build" / "bin" / "clatterbox"
    if not os.access(program, os.X_OK):
        print(f"take.py: no {program}: build first", file=sys.stderr)
        return 1
    with tempfile.TemporaryDirectory(prefix="clatterbox-shot.") as work, \
            contextlib.ExitStack() as stack:
        display = harness.Display()
        stack.callback(display.stop)
        server = harness.SoundServer()
        stack.callback(server.stop)
        # The window's sound status names the null sink, as it names a desktop's device.
        os.environ.update(display.env | server.env)
        apps = harness.Apps(program, work)
        stack.callback(apps.stop_all)
        app = apps.start(name="shot")
        try:
            wid = app.window(30)
        except AssertionError as e:
            print(f"take.py: {e}", file=sys.stderr)
            return 1
        app.focus()
        # A typical first exchange; at 20 wpm the first words are on the tape by the time of the
        # shot.
        type_text(wid, "cq cq de dl1abc dl1abc k  ")
        time.sleep(5.3)
        type_text(wid, "tnx fer call ur rst 599 ")
        time.sleep(1.1)
        # A picture with the key down shows the lamp, the lit symbol and a swung lever: take a few
        # and keep the first whose key lamp is lit.
        shot = Path(work) / "shot.png"
        for _ in range(40):
            harness.screenshot(wid, shot)
            if lamp_lit(shot):
                break
            time.sleep(0.03)
        else:
            print("take.py: the key lamp was not lit in any picture; main.png is unchanged",
                  file=sys.stderr)
            return 1
        subprocess.run(["convert", str(shot), "-strip", "-define", "png:compression-level=9",
                        str(OUT)], check=True)
    subprocess.run(["identify", "-format", "packaging/screenshots/main.png: %wx%h, %b\n", str(OUT)],
                   check=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
