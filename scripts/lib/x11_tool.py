#!/usr/bin/python3
"""Small X11 helpers for the window tests, through libX11 with ctypes (no extra packages).

  x11_tool.py close WINDOW          send WM_DELETE_WINDOW, as a window manager's close button does
  x11_tool.py pixel WINDOW X Y      print the window's pixel at (X, Y) as "R G B"
  x11_tool.py wait-pixel WINDOW X Y R G B [TIMEOUT [SINCE]]
                                    poll every millisecond until the pixel has that colour (+-2);
                                    prints the seconds since SINCE (a time.time() instant, by
                                    default the start of the wait), exits 1 on timeout
  x11_tool.py wait-change WINDOW X Y W H TIMEOUT -- COMMAND...
                                    take the window's W x H area at (X, Y), run COMMAND (or,
                                    for "key NAME", press and release that key through XTest)
                                    and poll every millisecond until the area differs; prints
                                    the seconds since the command was started
  x11_tool.py watch WINDOW X Y W H SECONDS
                                    poll the area for SECONDS; prints how often it changed and the
                                    longest time it stayed the same, in seconds
  x11_tool.py count-colour WINDOW X Y W H R G B
                                    prints how many pixels of the area are near that colour (+-40:
                                    antialiased text has few exact pixels)
  x11_tool.py serve-clipboard root FILE SECONDS
                                    own the CLIPBOARD with FILE's bytes as UTF8_STRING for SECONDS,
                                    handing texts over 256 KiB over in X11's incremental transfer
                                    (INCR) as large texts are; prints "ready" once it owns it
WINDOW "root" is the root window. The end-to-end tests import it and call the functions of the
same names on a display of their own (open_display()).
"""

import ctypes
import ctypes.util
import sys
import time

xlib = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
xlib.XOpenDisplay.restype = ctypes.c_void_p
xlib.XOpenDisplay.argtypes = [ctypes.c_char_p]
xlib.XInternAtom.restype = ctypes.c_ulong
xlib.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
xlib.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                            ctypes.c_void_p]
xlib.XDefaultRootWindow.restype = ctypes.c_ulong
xlib.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
xlib.XFlush.argtypes = [ctypes.c_void_p]
xlib.XCloseDisplay.argtypes = [ctypes.c_void_p]
xlib.XGetImage.restype = ctypes.c_void_p
xlib.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int,
                           ctypes.c_uint, ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
xlib.XGetPixel.restype = ctypes.c_ulong
xlib.XGetPixel.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int]

CLIENT_MESSAGE = 33
Z_PIXMAP = 2
ALL_PLANES = 0xFFFFFFFF


class ClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong),
                ("message_type", ctypes.c_ulong), ("format", ctypes.c_int),
                ("data", ctypes.c_long * 5), ("pad", ctypes.c_long * 12)]


def open_display():
    display = xlib.XOpenDisplay(None)
    if not display:
        sys.exit("cannot open the X display")
    return display


def close(window):
    display = open_display()
    event = ClientMessage()
    event.type = CLIENT_MESSAGE
    event.window = window
    event.message_type = xlib.XInternAtom(display, b"WM_PROTOCOLS", 0)
    event.format = 32
    event.data[0] = xlib.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
    event.data[1] = 0  # CurrentTime
    xlib.XSendEvent(display, window, 0, 0, ctypes.byref(event))
    xlib.XFlush(display)
    xlib.XCloseDisplay(display)


def pixel(display, window, x, y):
    image = xlib.XGetImage(display, window, x, y, 1, 1, ALL_PLANES, Z_PIXMAP)
    if not image:
        return None
    value = xlib.XGetPixel(image, 0, 0)
    # XDestroyImage is a macro that ctypes cannot call; a 1x1 image left behind per poll is a few
    # hundred bytes in a short-lived helper.
    return (value >> 16) & 255, (value >> 8) & 255, value & 255


class XImage(ctypes.Structure):
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                ("format", ctypes.c_int), ("data", ctypes.c_void_p), ("byte_order", ctypes.c_int),
                ("bitmap_unit", ctypes.c_int), ("bitmap_bit_order", ctypes.c_int),
                ("bitmap_pad", ctypes.c_int), ("depth", ctypes.c_int),
                ("bytes_per_line", ctypes.c_int), ("bits_per_pixel", ctypes.c_int)]


def area(display, window, x, y, w, h):
    """The area's raw pixel bytes (one round trip, no per-pixel calls), or None."""
    image = xlib.XGetImage(display, window, x, y, w, h, ALL_PLANES, Z_PIXMAP)
    if not image:
        return None
    header = XImage.from_address(image)
    data = ctypes.string_at(header.data, header.bytes_per_line * header.height)
    xlib.XFree(ctypes.c_void_p(header.data))
    xlib.XFree(ctypes.c_void_p(image))
    return data


class SelectionRequest(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("owner", ctypes.c_ulong),
                ("requestor", ctypes.c_ulong), ("selection", ctypes.c_ulong),
                ("target", ctypes.c_ulong), ("property", ctypes.c_ulong), ("time", ctypes.c_ulong)]


class SelectionNotify(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("requestor", ctypes.c_ulong),
                ("selection", ctypes.c_ulong), ("target", ctypes.c_ulong),
                ("property", ctypes.c_ulong), ("time", ctypes.c_ulong)]


class PropertyEvent(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong),
                ("atom", ctypes.c_ulong), ("time", ctypes.c_ulong), ("state", ctypes.c_int)]


class Event(ctypes.Union):
    _fields_ = [("type", ctypes.c_int), ("request", SelectionRequest),
                ("property", PropertyEvent), ("pad", ctypes.c_long * 24)]


ERROR_HANDLER = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)


def serve_clipboard(display, path, seconds):
    """A clipboard owner as desktop programs are, for as long as asked; requestors that vanish
    mid-transfer (their window gone) are forgotten."""
    import select
    data = open(path, "rb").read()
    ignore = ERROR_HANDLER(lambda d, e: 0)
    xlib.XSetErrorHandler(ignore)
    for name, res, args in [
            ("XCreateSimpleWindow", ctypes.c_ulong, [ctypes.c_void_p, ctypes.c_ulong] +
             [ctypes.c_int] * 2 + [ctypes.c_uint] * 3 + [ctypes.c_ulong] * 2),
            ("XSetSelectionOwner", ctypes.c_int, [ctypes.c_void_p, ctypes.c_ulong,
                                                  ctypes.c_ulong, ctypes.c_ulong]),
            ("XGetSelectionOwner", ctypes.c_ulong, [ctypes.c_void_p, ctypes.c_ulong]),
            ("XChangeProperty", ctypes.c_int, [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong,
                                               ctypes.c_ulong, ctypes.c_int, ctypes.c_int,
                                               ctypes.c_void_p, ctypes.c_int]),
            ("XSelectInput", ctypes.c_int, [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_long]),
            ("XNextEvent", ctypes.c_int, [ctypes.c_void_p, ctypes.c_void_p]),
            ("XPending", ctypes.c_int, [ctypes.c_void_p]),
            ("XConnectionNumber", ctypes.c_int, [ctypes.c_void_p])]:
        getattr(xlib, name).restype = res
        getattr(xlib, name).argtypes = args
    atom = lambda n: xlib.XInternAtom(display, n, 0)
    clipboard, utf8, targets, incr = atom(b"CLIPBOARD"), atom(b"UTF8_STRING"), atom(b"TARGETS"), atom(b"INCR")
    XA_ATOM, XA_INTEGER, XA_STRING, PROPERTY_DELETE = 4, 19, 31, 1
    chunk = 256 * 1024
    root = xlib.XDefaultRootWindow(display)
    window = xlib.XCreateSimpleWindow(display, root, 0, 0, 1, 1, 0, 0, 0)
    xlib.XSetSelectionOwner(display, clipboard, window, 0)
    if xlib.XGetSelectionOwner(display, clipboard) != window:
        sys.exit("could not own the clipboard")
    xlib.XFlush(display)
    print("ready", flush=True)
    transfers = {}  # (requestor, property): offset of the next piece
    end = time.monotonic() + seconds
    fd = xlib.XConnectionNumber(display)
    event = Event()
    while time.monotonic() < end:
        if xlib.XPending(display) == 0:
            select.select([fd], [], [], max(0.0, min(0.1, end - time.monotonic())))
            continue
        xlib.XNextEvent(display, ctypes.byref(event))
        if event.type == 30:  # SelectionRequest
            r = event.request
            prop = r.property or r.target
            if r.target == targets:
                atoms = (ctypes.c_ulong * 3)(targets, utf8, XA_STRING)
                xlib.XChangeProperty(display, r.requestor, prop, XA_ATOM, 32, 0, atoms, 3)
            elif r.target in (utf8, XA_STRING):
                if len(data) <= chunk:
                    xlib.XChangeProperty(display, r.requestor, prop, r.target, 8, 0, data, len(data))
                else:
                    xlib.XSelectInput(display, r.requestor, 1 << 22)  # PropertyChangeMask
                    size = (ctypes.c_long * 1)(len(data))
                    xlib.XChangeProperty(display, r.requestor, prop, incr, 32, 0, size, 1)
                    transfers[(r.requestor, prop)] = (0, r.target)
            else:
                prop = 0
            reply = SelectionNotify(type=31, send_event=1, requestor=r.requestor,
                                    selection=r.selection, target=r.target, property=prop,
                                    time=r.time)
            xlib.XSendEvent(display, r.requestor, 0, 0, ctypes.byref(reply))
            xlib.XFlush(display)
        elif event.type == 28:  # PropertyNotify
            p = event.property
            key = (p.window, p.atom)
            if p.state == PROPERTY_DELETE and key in transfers:
                offset, target = transfers[key]
                piece = data[offset:offset + chunk]
                xlib.XChangeProperty(display, p.window, p.atom, target, 8, 0, piece, len(piece))
                xlib.XFlush(display)
                if piece:
                    transfers[key] = (offset + len(piece), target)
                else:
                    del transfers[key]
    return 0


def wait_pixel(display, window, x, y, rgb, timeout=10.0, since=None):
    """Polls every millisecond until the pixel has that colour (+-2): the seconds since `since`
    (a time.time() instant, by default the start of the wait), or None on timeout."""
    since = time.time() if since is None else since
    start = time.monotonic()
    while time.monotonic() - start < timeout:
        p = pixel(display, window, x, y)
        if p and all(abs(a - e) <= 2 for a, e in zip(p, rgb)):
            return time.time() - since
        time.sleep(0.001)
    return None


def press_key(display, name):
    """Presses and releases a key through XTest: starting a program would add its own start-up
    time. Returns the monotonic instant of the press."""
    xtst = ctypes.CDLL(ctypes.util.find_library("Xtst") or "libXtst.so.6")
    xlib.XStringToKeysym.restype = ctypes.c_ulong
    xlib.XStringToKeysym.argtypes = [ctypes.c_char_p]
    xlib.XKeysymToKeycode.restype = ctypes.c_ubyte
    xlib.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
    xtst.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int,
                                       ctypes.c_ulong]
    code = xlib.XKeysymToKeycode(display, xlib.XStringToKeysym(name.encode()))
    start = time.monotonic()
    xtst.XTestFakeKeyEvent(display, code, 1, 0)
    xtst.XTestFakeKeyEvent(display, code, 0, 0)
    xlib.XFlush(display)
    return start


def wait_change(display, window, x, y, w, h, timeout, command):
    """Takes the area, runs `command` (["key", NAME] presses that key through XTest) and polls
    every millisecond until the area differs: the seconds since the command was started, or None
    on timeout."""
    import subprocess
    first = area(display, window, x, y, w, h)
    if command[:1] == ["key"]:
        start = press_key(display, command[1])
    else:
        start = time.monotonic()
        subprocess.Popen(command)
    while time.monotonic() - start < timeout:
        if area(display, window, x, y, w, h) != first:
            return time.monotonic() - start
        time.sleep(0.001)
    return None


def watch(display, window, x, y, w, h, seconds):
    """Polls the area for `seconds`: how often it changed and the longest time (in seconds) it
    stayed the same."""
    start = last_change = time.monotonic()
    last = area(display, window, x, y, w, h)
    changes, longest = 0, 0.0
    while (now := time.monotonic()) - start < seconds:
        current = area(display, window, x, y, w, h)
        if current != last:
            changes += 1
            longest = max(longest, now - last_change)
            last, last_change = current, now
        time.sleep(0.002)
    return changes, max(longest, time.monotonic() - last_change)


def count_colour(display, window, x, y, w, h, rgb):
    """How many pixels of the area are near that colour (+-40: antialiased text has few exact
    pixels)."""
    r, g, b = rgb
    data = area(display, window, x, y, w, h) or b""
    # 32-bit pixels, blue first.
    return sum(1 for i in range(0, len(data) - 3, 4)
               if abs(data[i + 2] - r) <= 40 and abs(data[i + 1] - g) <= 40 and abs(data[i] - b) <= 40)


def main():
    command = sys.argv[1]
    display = open_display()
    window = xlib.XDefaultRootWindow(display) if sys.argv[2] == "root" else int(sys.argv[2], 0)
    if command == "close":
        close(window)
    elif command == "pixel":
        print(*pixel(display, window, int(sys.argv[3]), int(sys.argv[4])))
    elif command == "wait-pixel":
        x, y, r, g, b = (int(v) for v in sys.argv[3:8])
        timeout = float(sys.argv[8]) if len(sys.argv) > 8 else 10.0
        since = float(sys.argv[9]) if len(sys.argv) > 9 else None
        took = wait_pixel(display, window, x, y, (r, g, b), timeout, since)
        if took is None:
            return 1
        print(f"{took:.3f}")
    elif command == "wait-change":
        x, y, w, h = (int(v) for v in sys.argv[3:7])
        took = wait_change(display, window, x, y, w, h, float(sys.argv[7]),
                           sys.argv[sys.argv.index("--") + 1:])
        if took is None:
            return 1
        print(f"{took:.3f}")
    elif command == "watch":
        x, y, w, h = (int(v) for v in sys.argv[3:7])
        changes, longest = watch(display, window, x, y, w, h, float(sys.argv[7]))
        print(f"{changes} {longest:.3f}")
    elif command == "count-colour":
        x, y, w, h, r, g, b = (int(v) for v in sys.argv[3:10])
        print(count_colour(display, window, x, y, w, h, (r, g, b)))
    elif command == "serve-clipboard":
        return serve_clipboard(display, sys.argv[3], float(sys.argv[4]))
    else:
        sys.exit(__doc__)
    return 0


if __name__ == "__main__":
    sys.exit(main())
