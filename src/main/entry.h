// The program entry: reads the command line, runs the window on the chosen display path, and falls
// back to a second process on the Direct3D path when OpenGL cannot start.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "main/display.h"

namespace clatterbox {

// True when any argument (the program path included) is exactly "--direct3d".
bool has_direct3d_flag(const std::vector<std::string>& args);

// What the entry needs from the window and the system; tests replace every member.
struct EntryServices {
    std::function<std::optional<DisplayError>(const WindowOptions&, DisplayPath)> run_window;
    std::function<std::optional<std::filesystem::path>(std::string& error)> own_executable_path;
    std::function<std::optional<std::string>(const std::filesystem::path&,
                                             const std::vector<std::string>&)>
        start_process;
    std::function<void(const std::string&)> show_error_box;
    std::ostream* error_stream = nullptr;  // "Error: ..." goes here
};

// The real window shell, platform and std::cerr.
EntryServices system_services();

// Returns the process exit status: 0 when the window ran and closed or the Direct3D copy took over,
// 1 when no display could be started.
int run_program(const std::vector<std::string>& args, const EntryServices& services);
int run_program(int argc, char** argv);

}  // namespace clatterbox
