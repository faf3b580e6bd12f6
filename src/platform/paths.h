// Where the settings live: the CLATTERBOX_CONFIG variable and the user's settings folder, one
// implementation per system (paths_linux.cpp, paths_windows.cpp).
#pragma once

#include <filesystem>
#include <optional>

namespace clatterbox {

// The value of CLATTERBOX_CONFIG when it is set (even empty), as a path; none when it is unset.
// Reads the process environment: call it from one thread at a time, never while another thread
// changes the environment.
std::optional<std::filesystem::path> config_path_from_environment();

// The user's folder for this program's settings: on Windows the roaming application-data folder
// plus "clatterbox"; on Linux $XDG_CONFIG_HOME (when absolute) or else $HOME/.config, plus
// "clatterbox". None when the platform gives no such folder.
std::optional<std::filesystem::path> user_settings_folder();

}  // namespace clatterbox
