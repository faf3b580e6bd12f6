// The program entry: reads the command line, runs the window on the chosen display path, and falls
// back to a second process on the Direct3D path when OpenGL cannot start.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "net/udp_socket.h"
#include "settings/settings.h"
#include "window/display.h"
#include "window/shell.h"

namespace clatterbox {

// True when any argument (the program path included) is exactly "--direct3d".
bool has_direct3d_flag(const std::vector<std::string>& args);

// Where the window listens for a logger: none, or the address (from --listen, or else from the
// settings file's "listen"), or why the address given is unusable.
struct ListenChoice {
    std::optional<net::ListenAddress> address;
    std::string error;  // set: exit 2 with it
};

// "--listen" (127.0.0.1:6789), "--listen [ADDR:]PORT" (the next argument, unless it starts with
// "-") or "--listen=[ADDR:]PORT"; without the option, `setting` (the settings file's "listen")
// when there is one. `not_text` is a "listen" value of the file that is no string, as a message
// shows it (SettingsFile::listen_not_text): without the option, as unusable as a bad address.
ListenChoice listen_choice(const std::vector<std::string>& args,
                           const std::optional<std::string>& setting,
                           const std::optional<std::string>& not_text = std::nullopt);

// The exit status when the window was asked to listen and cannot.
inline constexpr int LISTEN_FAILED = 2;

// What the entry needs from the window and the system; tests replace every member.
struct EntryServices {
    std::function<std::optional<DisplayError>(const WindowOptions&, DisplayPath, const AppFactory&)>
        run_window;
    std::function<std::optional<std::filesystem::path>(std::string& error)> own_executable_path;
    std::function<std::optional<std::string>(const std::filesystem::path&,
                                             const std::vector<std::string>&)>
        start_process;
    std::function<void(const std::string&)> show_error_box;
    std::ostream* error_stream = nullptr;  // "Error: ..." goes here
    // Reads the settings file (called once per run); a null function: no file.
    std::function<SettingsFile()> read_settings;
    std::function<net::BindResult(const net::ListenAddress&)> bind_listen;
};

// The real window shell, platform and std::cerr.
EntryServices system_services();

// Returns the process exit status: 0 when the window ran and closed or the Direct3D copy took over,
// 1 when no display could be started, 2 when it was to listen and could not (nothing started).
// The settings file is read once, first: its "listen" and its six settings for the App come from
// that one read.
int run_program(const std::vector<std::string>& args, const EntryServices& services);
int run_program(int argc, char** argv);

}  // namespace clatterbox
