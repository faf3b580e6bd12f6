// The window's desktop services on Linux: SDL's message box, the X error that a late wake-up of
// SDL's event loop causes, the desktop's scale from the X resources (the clipboard reader is in
// clipboard_x11.cpp).
#include <SDL.h>
#include <SDL_syswm.h>
#include <X11/Xlib.h>
#include <X11/Xproto.h>
#include <X11/Xresource.h>

#include <cstdlib>

#include "window/platform.h"

namespace clatterbox {

void show_error_box(const std::string& text) {
    // Returns -1 without a display; the caller's line on stderr is then the only report.
    SDL_ShowSimpleMessageBox(SDL_MESSAGEBOX_ERROR, "Clatterbox", text.c_str(), nullptr);
}

namespace {

XErrorHandler handler_before_guard = nullptr;

// Xlib calls it on the thread that reads the error from its connection: the window thread, where
// SDL and the clipboard reader use theirs.
int on_x_error(::Display* display, XErrorEvent* error) {
    if (error->error_code == BadWindow && error->request_code == X_SendEvent) {
        return 0;  // an event for a window that is gone: nobody was there to take it
    }
    return handler_before_guard != nullptr ? handler_before_guard(display, error) : 0;
}

}  // namespace

StrayWakeupGuard::StrayWakeupGuard() {
    // What was there before: Xlib's default, which prints the error and exits, unless something
    // else set its own.
    handler_before_guard = XSetErrorHandler(on_x_error);
}

StrayWakeupGuard::~StrayWakeupGuard() {
    XSetErrorHandler(handler_before_guard);
    handler_before_guard = nullptr;
}

std::optional<float> system_scale(SDL_Window* window) {
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (!SDL_GetWindowWMInfo(window, &info) || info.subsystem != SDL_SYSWM_X11) {
        return std::nullopt;
    }
    // The resources as the server held them when SDL connected: a desktop sets Xft.dpi at login.
    const char* resources = XResourceManagerString(info.info.x11.display);
    if (resources == nullptr) {
        return std::nullopt;
    }
    XrmInitialize();
    XrmDatabase database = XrmGetStringDatabase(resources);
    if (database == nullptr) {
        return std::nullopt;
    }
    std::optional<float> scale;
    char* type = nullptr;
    XrmValue value{};
    if (XrmGetResource(database, "Xft.dpi", "Xft.Dpi", &type, &value) == True &&
        value.addr != nullptr) {
        char* end = nullptr;
        const double dpi = std::strtod(value.addr, &end);
        if (end != value.addr && dpi > 0) {
            scale = static_cast<float>(dpi / 96.0);
        }
    }
    XrmDestroyDatabase(database);
    return scale;
}

}  // namespace clatterbox
