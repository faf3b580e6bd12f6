// The desktop services the window needs that its library does not give, one implementation per
// system (platform_linux.cpp, platform_windows.cpp). Processes and files are in src/platform.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

struct SDL_Window;

namespace clatterbox {

// A modal error box captioned "Clatterbox" with `text` (UTF-8) and one OK button; returns when it
// is closed. When no box can be shown it does nothing else: the caller still reports on stderr.
void show_error_box(const std::string& text);

// The clipboard's text as read by the program itself where the window library cannot read it
// whole (X11's incremental transfer of large texts). `text` is none when the clipboard holds no
// text; `failed` says a text was there but could not be read (no answer in time, or longer than
// `limit` bytes).
struct ClipboardText {
    std::optional<std::string> text;
    bool failed = false;
};
ClipboardText read_clipboard_text(std::size_t limit);

// While it lives, an X error saying that a request sent an event to a window the X server no
// longer has is let pass; any other X error still ends the process, as Xlib's default does. SDL
// 2.26 wakes its waiting event loop by sending its own window an event on a second X connection,
// also from the window thread as it takes the close request; the X server may carry that out only
// after the window was destroyed on the first connection, and the error it answers, read as SDL
// closes that connection, would end the program with status 1 as it closes. Window thread: made
// before SDL's video starts, because SDL keeps the handler it finds and puts it back before it
// closes its connections, and ended after SDL_Quit. Nothing on Windows, where that wake-up is a
// window message.
class StrayWakeupGuard {
  public:
    StrayWakeupGuard();
    ~StrayWakeupGuard();
    StrayWakeupGuard(const StrayWakeupGuard&) = delete;
    StrayWakeupGuard& operator=(const StrayWakeupGuard&) = delete;
};

// Window thread: the scale the system sets for `window`'s content, in pixels per logical point,
// or none when it sets none: Xft.dpi / 96 from the X resources on Linux (what the desktops set for
// X11 programs), the DPI of the window's monitor / 96 on Windows.
std::optional<float> system_scale(SDL_Window* window);

}  // namespace clatterbox
