// The clipboard's text read from the X server directly, on a connection of our own. SDL 2.26
// reads only texts that the owner hands over in one piece; a text of a megabyte or more comes in
// X11's incremental transfer (INCR), which SDL answers with an empty text, so a large paste would
// be lost without a word. A connection of our own keeps SDL's event loop out of the transfer.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>

#include <chrono>
#include <cstring>

#include "window/platform.h"

namespace clatterbox {

namespace {

using Steady = std::chrono::steady_clock;

// How long the owner may take to answer, and to hand over each piece of a large text.
constexpr std::chrono::milliseconds ANSWER_TIMEOUT{2000};

// Waits for the next event of `window` of type `type` (and, for property events, of `property`
// becoming new); false when `deadline` passes first.
bool wait_for(Display* display, Window window, int type, Atom property, Steady::time_point deadline,
              XEvent& event) {
    for (;;) {
        while (XPending(display) > 0) {
            XNextEvent(display, &event);
            if (event.xany.window != window || event.type != type) {
                continue;
            }
            if (type == PropertyNotify &&
                (event.xproperty.atom != property || event.xproperty.state != PropertyNewValue)) {
                continue;
            }
            return true;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now());
        if (left.count() <= 0) {
            return false;
        }
        pollfd fd{ConnectionNumber(display), POLLIN, 0};
        poll(&fd, 1, static_cast<int>(left.count()));
    }
}

// Reads and deletes `property` of `window`; false when it cannot be read.
bool take_property(Display* display, Window window, Atom property, Atom& type, std::string& bytes) {
    Atom actual = None;
    int format = 0;
    unsigned long items = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    // The length is in 32-bit units: ask for everything at once.
    const int status = XGetWindowProperty(display, window, property, 0, 0x1FFFFFFF, True,
                                          AnyPropertyType, &actual, &format, &items, &after, &data);
    if (status != Success) {
        return false;
    }
    type = actual;
    bytes.clear();
    if (data != nullptr) {
        if (format == 8) {
            bytes.assign(reinterpret_cast<const char*>(data), items);
        }
        XFree(data);
    }
    return true;
}

struct Connection {
    Display* display = XOpenDisplay(nullptr);
    Window window = None;
    ~Connection() {
        if (display != nullptr) {
            if (window != None) {
                XDestroyWindow(display, window);
            }
            XCloseDisplay(display);
        }
    }
};

}  // namespace

ClipboardText read_clipboard_text(std::size_t limit) {
    ClipboardText result;
    Connection c;
    if (c.display == nullptr) {
        result.failed = true;
        return result;
    }
    Display* display = c.display;
    const Atom clipboard = XInternAtom(display, "CLIPBOARD", False);
    const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
    const Atom incr = XInternAtom(display, "INCR", False);
    const Atom property = XInternAtom(display, "CLATTERBOX_CLIPBOARD", False);
    if (XGetSelectionOwner(display, clipboard) == None) {
        return result;  // nothing on the clipboard
    }
    c.window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
    XSelectInput(display, c.window, PropertyChangeMask);
    XConvertSelection(display, clipboard, utf8, property, c.window, CurrentTime);
    XFlush(display);

    XEvent event{};
    if (!wait_for(display, c.window, SelectionNotify, None, Steady::now() + ANSWER_TIMEOUT,
                  event)) {
        result.failed = true;
        return result;
    }
    if (event.xselection.property == None) {
        return result;  // the owner has no text to give
    }
    Atom type = None;
    std::string piece;
    if (!take_property(display, c.window, property, type, piece)) {
        result.failed = true;
        return result;
    }
    if (type != incr) {
        if (piece.size() > limit) {
            result.failed = true;
        } else {
            result.text = std::move(piece);
        }
        return result;
    }
    // Deleting the INCR property (take_property did) asks for the first piece; each piece is
    // deleted in turn to ask for the next, and an empty piece ends the text.
    std::string text;
    for (;;) {
        if (!wait_for(display, c.window, PropertyNotify, property, Steady::now() + ANSWER_TIMEOUT,
                      event) ||
            !take_property(display, c.window, property, type, piece)) {
            result.failed = true;
            return result;
        }
        if (piece.empty()) {
            break;
        }
        if (text.size() + piece.size() > limit) {
            // Too large to take: the rest is still taken piece by piece and let go, so the
            // owner is not left waiting, but nothing is kept.
            result.failed = true;
            text.clear();
            text.shrink_to_fit();
            limit = 0;
            continue;
        }
        text += piece;
    }
    if (!result.failed) {
        result.text = std::move(text);
    }
    return result;
}

}  // namespace clatterbox
