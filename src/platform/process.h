// Processes: this one's id and executable, whether another runs, and starting a new one. One
// implementation per system (process_linux.cpp, process_windows.cpp).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace clatterbox {

// This process's id, to make temporary file names unique between processes.
unsigned long current_process_id();

// Whether a process with this id may still be running (true when the system will not say).
bool process_is_running(unsigned long pid);

// The running program's own executable, or none with `error` set to the system's description.
std::optional<std::filesystem::path> own_executable_path(std::string& error);

// Starts `executable` as a new process whose arguments after the program name are exactly `args`
// (UTF-8), inheriting environment, working folder and standard streams, and does not wait for it.
// Returns the system's description of the failure, or none when the process started.
std::optional<std::string> start_process(const std::filesystem::path& executable,
                                         const std::vector<std::string>& args);

}  // namespace clatterbox
