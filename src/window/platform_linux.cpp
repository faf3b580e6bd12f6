// The entry's operating-system services on Linux: /proc/self/exe, posix_spawn, SDL's message box,
// the X error that a late wake-up of SDL's event loop causes, the desktop's scale from the X
// resources.
#include <SDL.h>
#include <SDL_syswm.h>
#include <X11/Xlib.h>
#include <X11/Xproto.h>
#include <X11/Xresource.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "window/platform.h"

extern char** environ;

namespace clatterbox {

std::optional<std::filesystem::path> own_executable_path(std::string& error) {
    std::error_code code;
    auto path = std::filesystem::read_symlink("/proc/self/exe", code);
    if (code) {
        error = code.message();
        return std::nullopt;
    }
    return path;
}

std::optional<std::string> start_process(const std::filesystem::path& executable,
                                         const std::vector<std::string>& args) {
    std::vector<std::string> owned;
    owned.push_back(executable.string());
    owned.insert(owned.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& arg : owned) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    // Environment, working folder and standard streams are inherited. The child is not waited
    // for: this process exits right away, and the child is then reparented and reaped by init.
    pid_t pid = 0;
    const int result =
        posix_spawn(&pid, executable.c_str(), nullptr, nullptr, argv.data(), environ);
    if (result != 0) {
        return std::strerror(result);
    }
    return std::nullopt;
}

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
