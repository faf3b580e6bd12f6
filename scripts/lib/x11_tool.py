#!/usr/bin/python3
"""Small X11 helpers for the window tests, through libX11 with ctypes (no extra packages).

  x11_tool.py close WINDOW          send WM_DELETE_WINDOW, as a window manager's close button does
  x11_tool.py pixel WINDOW X Y      print the window's pixel at (X, Y) as "R G B"
  x11_tool.py wait-pixel WINDOW X Y R G B [TIMEOUT [SINCE]]
                                    poll every millisecond until the pixel has that colour (+-2);
                                    prints the seconds since SINCE (a time.time() instant, by
                                    default the start of the wait), exits 1 on timeout
WINDOW "root" is the root window.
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
        since = float(sys.argv[9]) if len(sys.argv) > 9 else time.time()
        start = time.monotonic()
        while time.monotonic() - start < timeout:
            p = pixel(display, window, x, y)
            if p and all(abs(a - e) <= 2 for a, e in zip(p, (r, g, b))):
                print(f"{time.time() - since:.3f}")
                return 0
            time.sleep(0.001)
        return 1
    else:
        sys.exit(__doc__)
    return 0


if __name__ == "__main__":
    sys.exit(main())
