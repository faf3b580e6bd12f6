// The few operating-system services the settings file needs, one implementation per platform
// (platform_paths_linux.cpp, platform_paths_windows.cpp). Every function reports failure by its
// result and never throws for an I/O failure.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace clatterbox {

// The value of CLATTERBOX_CONFIG when it is set (even empty), as a path; none when it is unset.
// Reads the process environment: call it from one thread at a time, never while another thread
// changes the environment.
std::optional<std::filesystem::path> config_path_from_environment();

// The user's folder for this program's settings: on Windows the roaming application-data folder
// plus "clatterbox"; on Linux $XDG_CONFIG_HOME (when absolute) or else $HOME/.config, plus
// "clatterbox". None when the platform gives no such folder.
std::optional<std::filesystem::path> user_settings_folder();

// The whole contents of the regular file at `path`, or none when it is missing, is not a regular
// file, cannot be read, or holds more than `max_bytes` bytes. Never blocks on a FIFO or device.
std::optional<std::string> read_small_file(const std::filesystem::path& path,
                                           std::size_t max_bytes);

// Creates `path`, which must not exist yet, writes all of `bytes` to it, flushes them to the
// storage device and closes it. False on any failure; a partly written file may then be left at
// `path` and is the caller's to remove.
bool write_new_file(const std::filesystem::path& path, std::string_view bytes);

// Puts `tmp` in the place of `target` in one step, replacing an existing `target`: a reader (or a
// power cut) sees either the old file or the new one, never a mixture. Both must be in the same
// folder. False on failure, with `target` as it was and `tmp` still present.
bool replace_file_atomically(const std::filesystem::path& tmp, const std::filesystem::path& target);

// This process's id, to make temporary file names unique between processes.
unsigned long current_process_id();

}  // namespace clatterbox
