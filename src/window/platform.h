// The few operating-system services the program entry needs, one implementation per system
// (platform_linux.cpp, platform_windows.cpp).
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

struct SDL_Window;

namespace clatterbox {

// The running program's own executable, or none with `error` set to the system's description.
std::optional<std::filesystem::path> own_executable_path(std::string& error);

// Starts `executable` as a new process whose arguments after the program name are exactly `args`,
// inheriting environment, working folder and standard streams, and does not wait for it. Returns
// the system's description of the failure, or none when the process started.
std::optional<std::string> start_process(const std::filesystem::path& executable,
                                         const std::vector<std::string>& args);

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
