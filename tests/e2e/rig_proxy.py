"""A logging TCP proxy between a program and rigctld, for the end-to-end tests: it listens on
127.0.0.1, forwards every connection to rigctld's port byte for byte as the bytes come, and logs
each line in either direction, one log line each:

    <time.monotonic_ns()> <c2s|s2c> <line>

c2s is from the client (the program) to rigctld, s2c the answer; the time is when the line's last
byte reached the proxy, on the clock tests read with time.monotonic_ns(), and a line is in the log
before its bytes go on; the line is without its CR LF or LF (what is left at a connection's end
without one is logged too). Also starts rigctld
itself with its dummy rig (Rigctld).

As a module:

    with Rigctld() as rig, RigProxy(rig.port, log_path=work / "rig.log") as proxy:
        ... point the program at proxy.port ...
        proxy.lines()   # [(ns, "c2s", "T 1"), (ns, "s2c", "RPRT 0"), ...]

From the command line (until Ctrl+C or SIGTERM; "listening on 127.0.0.1:PORT" on standard error
says it is ready):

    python3 tests/e2e/rig_proxy.py --to 4532 [--port 4533] [--log rig.log]
"""

import argparse
import os
import signal
import socket
import subprocess
import sys
import threading
import time

RIGCTLD = "/usr/bin/rigctld"


class RigProxy:
    """The proxy on 127.0.0.1:`port` (0: a free one, see .port) to `target_host`:`target_port`,
    its log in `log_path` (appended to, one write a line) when given and always in memory."""

    def __init__(self, target_port, target_host="127.0.0.1", port=0, log_path=None):
        self.target = (target_host, target_port)
        self.log_path = log_path
        self._listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._listener.bind(("127.0.0.1", port))
        self._listener.listen(8)
        self.port = self._listener.getsockname()[1]
        self._lock = threading.Lock()
        self._lines = []
        self._sockets = []
        self._threads = []
        self._stopping = False
        self._log = open(log_path, "ab", buffering=0) if log_path else None
        self._acceptor = threading.Thread(target=self._accept, daemon=True)

    def start(self):
        self._acceptor.start()
        return self

    def stop(self):
        """Closes the listener and every connection, and waits for the threads."""
        self._stopping = True
        try:
            self._listener.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self._listener.close()
        self._acceptor.join(5)
        with self._lock:
            sockets = list(self._sockets)
            threads = list(self._threads)
        for s in sockets:
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        for t in threads:
            t.join(5)
        for s in sockets:
            s.close()
        if self._log:
            self._log.close()
            self._log = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def lines(self, direction=None):
        """The lines logged so far as (ns, direction, text), in the order they were logged;
        only those of `direction` ("c2s" or "s2c") when given."""
        with self._lock:
            return [x for x in self._lines if direction is None or x[1] == direction]

    def wait_for(self, direction, text, timeout=5.0, after=0):
        """The first line (ns, direction, text) logged at or after `after` ns that matches, or
        None once `timeout` s passed."""
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            for line in self.lines(direction):
                if line[0] >= after and line[2] == text:
                    return line
            time.sleep(0.01)
        return None

    def _note(self, direction, raw):
        text = raw.rstrip(b"\n").removesuffix(b"\r").decode("utf-8", "backslashreplace")
        ns = time.monotonic_ns()
        with self._lock:
            self._lines.append((ns, direction, text))
            if self._log:
                # One write(2) a line: a reader never sees half of one.
                self._log.write(f"{ns} {direction} {text}\n".encode())

    def _accept(self):
        while not self._stopping:
            try:
                client, _ = self._listener.accept()
            except OSError:
                return
            try:
                server = socket.create_connection(self.target, timeout=5)
            except OSError:
                client.close()  # rigctld is not there: the client sees the connection end
                continue
            server.settimeout(None)
            for s in (client, server):
                s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            pumps = [threading.Thread(target=self._pump, args=(source, sink, direction), daemon=True)
                     for source, sink, direction in ((client, server, "c2s"),
                                                     (server, client, "s2c"))]
            with self._lock:
                self._sockets += [client, server]
                self._threads += pumps
            for t in pumps:
                t.start()

    def _pump(self, source, sink, direction):
        """Forwards what comes from `source` to `sink` at once, logging each line as it ends."""
        pending = b""
        while True:
            try:
                data = source.recv(4096)
            except OSError:
                data = b""
            if not data:
                break
            # Logged before it is passed on: once the other side has a line, so has the log.
            pending += data
            while b"\n" in pending:
                line, pending = pending.split(b"\n", 1)
                self._note(direction, line)
            try:
                sink.sendall(data)
            except OSError:
                break
        if pending:
            self._note(direction, pending)
        # The end of one side is passed on as the end of the other, as a direct connection has it.
        try:
            sink.shutdown(socket.SHUT_WR)
        except OSError:
            pass


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def answers(port):
    """Whether rigctld on `port` answers a command ("t", the PTT's state). A connection accepted
    is not enough: rigctld 4.5 was seen to refuse the next one, right after, now and then."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1) as s:
            s.sendall(b"t\n")
            return s.recv(100).endswith(b"\n")
    except OSError:
        return False


class Rigctld:
    """Debian's rigctld (libhamlib-utils) with its dummy rig on 127.0.0.1 and a free port;
    `ptt=True` gives the dummy a PTT (-P RIG), without which it answers "T 1" with "RPRT -1"."""

    def __init__(self, ptt=True, port=None):
        self.ptt = ptt
        self.port = port
        self.process = None

    def start(self, timeout=10.0):
        if not os.access(RIGCTLD, os.X_OK):
            raise RuntimeError("rigctld is missing (Debian package libhamlib-utils)")
        # Another program may take the free port first: rigctld then exits, and another is tried.
        for _ in range(5):
            port = self.port or free_port()
            args = [RIGCTLD, "-m", "1", "-T", "127.0.0.1", "-t", str(port)]
            if self.ptt:
                args[3:3] = ["-P", "RIG"]
            process = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            end = time.monotonic() + timeout
            while time.monotonic() < end and process.poll() is None:
                if answers(port):
                    # A connection made at once after one that closed is now and then reset or
                    # closed by rigctld: it is given time to finish with the one that asked.
                    time.sleep(0.1)
                    self.port, self.process = port, process
                    return self
                time.sleep(0.05)
            process.kill()
            process.wait()
        raise RuntimeError("rigctld did not start")

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(5)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


def main(argv=None):
    parser = argparse.ArgumentParser(description="A logging TCP proxy in front of rigctld.")
    parser.add_argument("--to", type=int, required=True, metavar="PORT",
                        help="rigctld's port on 127.0.0.1 (or on --host)")
    parser.add_argument("--host", default="127.0.0.1", help="rigctld's host (127.0.0.1)")
    parser.add_argument("--port", type=int, default=0,
                        help="the port to listen on, on 127.0.0.1 (0: a free one)")
    parser.add_argument("--log", help="the log file, appended to (else standard output)")
    args = parser.parse_args(argv)
    proxy = RigProxy(args.to, args.host, args.port, args.log or "/dev/stdout")
    done = threading.Event()
    for sig in (signal.SIGINT, signal.SIGTERM):
        signal.signal(sig, lambda *_: done.set())
    proxy.start()
    print(f"listening on 127.0.0.1:{proxy.port}", file=sys.stderr, flush=True)
    while not done.wait(0.2):
        pass
    proxy.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
