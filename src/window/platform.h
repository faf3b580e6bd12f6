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

// Window thread: the scale the system sets for `window`'s content, in pixels per logical point,
// or none when it sets none: Xft.dpi / 96 from the X resources on Linux (what the desktops set for
// X11 programs), the DPI of the window's monitor / 96 on Windows.
std::optional<float> system_scale(SDL_Window* window);

}  // namespace clatterbox
