"""tlf, Debian's contest logger, as a real client of the listening keyer: run in a pseudo-terminal in
a folder of its own, its network keyer pointed at 127.0.0.1 and a port, past its start-up screens,
its keys pressed as a user presses them. A test module imports the fixture
(`from tlf import tlf`) or uses Tlf directly.

What tlf 1.4.1 sends, as seen on the wire: when its main screen comes up, the requests for reset,
tone (CWTONE), volume (70 %), speed (CWSPEED), weighting 0 and PTT delay 0, one datagram each;
then, on F1 in CQ mode, its CQ message with % replaced by the call sign and a line feed after it
("CQ DE AB1CD TEST\\n"). Its welcome screen stays about 7 s before "Press any key to continue!".
"""

import curses
import fcntl
import functools
import os
import re
import socket
import struct
import subprocess
import termios
import threading
import time
from pathlib import Path

import pytest

import harness

# The terminal tlf draws on, and its size; the keys are read from its terminfo entry, since tlf
# turns on the keypad's application mode where F1 is not what a plain terminal sends.
TERM = "xterm"
ROWS, COLUMNS = 30, 100
# Control sequences and character set switches, removed so that the screen's text can be searched.
CONTROL = re.compile(rb"\x1b(\[[0-9;?]*[ -/]*[@-~]|[()][0-9A-Za-z]|[=>78]|O.)")


def free_udp_port():
    """A UDP port on 127.0.0.1 that nothing holds at the moment of asking."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@functools.cache
def key(name):
    """The bytes the terminal sends for a terminfo key name such as "kf1"."""
    null = os.open(os.devnull, os.O_WRONLY)
    try:
        curses.setupterm(TERM, null)
        sequence = curses.tigetstr(name)
    finally:
        os.close(null)
    assert sequence, f"{TERM} has no {name}"
    return sequence


class Tlf:
    """One run of tlf in `folder` (its logcfg.dat, rules file and log go there; HOME too), keying
    through the cwdaemon protocol to 127.0.0.1:`port`. `cq` is its F1 message, where % stands for
    `call`; `message` is what F1 sends. `speed` and `tone` are its CWSPEED and CWTONE."""

    RULES = "clatterbox"

    def __init__(self, folder, port, call="AB1CD", cq="CQ DE % TEST", speed=20, tone=700):
        self.folder = Path(folder)
        self.folder.mkdir(parents=True, exist_ok=True)
        self.port = port
        self.message = cq.replace("%", call)
        self.speed, self.tone = speed, tone
        (self.folder / "logcfg.dat").write_text(
            f"RULES={self.RULES}\nCALL={call}\n"
            f"NETKEYER\nNETKEYERHOST=127.0.0.1\nNETKEYERPORT={port}\n"
            f"CWSPEED={speed}\nCWTONE={tone}\n")
        # The messages live in the rules file, which tlf reads after logcfg.dat and which would
        # otherwise be its default contest's, with a CQ of its own.
        (self.folder / "rules").mkdir(exist_ok=True)
        (self.folder / "rules" / self.RULES).write_text(
            f"CONTEST={self.RULES}\nLOGFILE={self.RULES}.log\nF1={cq}\n")
        self.screen = b""
        self._lock = threading.Lock()
        self.process = None

    def start(self, timeout=30):
        """Starts tlf without its packet cluster and presses a key at its welcome screen; returns
        once the main screen shows. Fails the test when it does not within `timeout`."""
        master, slave = os.openpty()
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", ROWS, COLUMNS, 0, 0))

        def own_terminal():
            # The pseudo-terminal becomes tlf's controlling terminal, as in a terminal window.
            fcntl.ioctl(0, termios.TIOCSCTTY, 0)

        env = harness.environment({"TERM": TERM, "HOME": str(self.folder), "LINES": None,
                                   "COLUMNS": None})
        self.process = subprocess.Popen(["tlf", "-n"], cwd=self.folder, env=env, stdin=slave,
                                        stdout=slave, stderr=slave, start_new_session=True,
                                        preexec_fn=own_terminal)
        os.close(slave)
        self._master = master
        threading.Thread(target=self._read, daemon=True).start()
        self.wait_for(b"Press any key to continue!", timeout)
        self.press(b" ")
        # The key labels of the main screen's top line.
        self.wait_for(b"1=CQ", 10)
        return self

    def _read(self):
        # Drains the terminal all the time, so that tlf never blocks on a full one.
        while True:
            try:
                data = os.read(self._master, 65536)
            except OSError:
                return
            if not data:
                return
            with self._lock:
                self.screen += data

    def text(self):
        """Everything tlf has drawn so far, without its control sequences."""
        with self._lock:
            return CONTROL.sub(b" ", self.screen)

    def wait_for(self, words, timeout):
        """Waits until the screen shows `words` (bytes); fails the test otherwise."""
        if not harness.wait_until(lambda: words in self.text() or self.process.poll() is not None,
                                  timeout) or words not in self.text():
            tail = self.text()[-600:].decode(errors="replace")
            pytest.fail(f"tlf did not show {words!r} within {timeout} s "
                        f"(status {self.process.poll()}); its screen ends: {tail!r}")

    def press(self, keys):
        """Types `keys` (bytes, or a terminfo key name such as "kf1")."""
        os.write(self._master, key(keys) if isinstance(keys, str) else keys)

    def cq(self):
        """Presses F1: in CQ mode, where tlf starts, it sends its CQ message."""
        self.press("kf1")

    def stop(self):
        if self.process is not None:
            harness.stop_process(self.process, 5)
            try:
                os.close(self._master)
            except OSError:
                pass
            self.process = None


@pytest.fixture
def tlf(work):
    """tlf(port, **options) starts tlf (a Tlf, past its start-up screens) in a folder of the work
    folder with its network keyer on 127.0.0.1:port; every run is stopped at the end of the
    test."""
    started = []

    def start(port, **options):
        run = Tlf(work / f"tlf{len(started)}", port, **options)
        started.append(run)
        return run.start()

    yield start
    for run in started:
        run.stop()
