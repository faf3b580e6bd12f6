// The few operating-system services the settings file needs, one implementation per platform
// (files_linux.cpp, files_windows.cpp). Every function reports failure by its
// result and never throws for an I/O failure.
#pragma once

#include <cstddef>
#include <cstdint>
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

// A regular file read from its start in pieces, so that a file of any size costs no more memory
// than the caller's buffer. Never blocks on a FIFO or device: those do not open.
class FileReader {
  public:
    // Check is_open(): false when the file is missing, is not a regular file or cannot be opened.
    explicit FileReader(const std::filesystem::path& path);
    FileReader(const FileReader&) = delete;
    FileReader& operator=(const FileReader&) = delete;
    ~FileReader();

    bool is_open() const;
    // Up to `size` bytes into `buffer`; 0 at the end of the file; none when reading fails.
    std::optional<std::size_t> read(char* buffer, std::size_t size);

  private:
    std::intptr_t handle_ = -1;  // a descriptor, or a HANDLE on Windows
};

// Writes `bytes` to the regular file `target` (no symbolic link: the caller resolves those),
// creating it when missing. Normally the text goes to a new file beside it that replaces `target`
// in one step once complete, so a failed write leaves the old file whole; that new file is
// unnamed where the system allows it, else named `temp`, and is never left behind by a failure.
// Writes in place instead where a replacement would lose something: when `target` has other hard
// links or another owner, or when no new file can be made in its folder. Never touches a
// `target` that is read-only or is not a regular file. True when `target` holds `bytes`.
bool write_file_safely(const std::filesystem::path& target, const std::filesystem::path& temp,
                       std::string_view bytes);

// This process's id, to make temporary file names unique between processes.
unsigned long current_process_id();

// Whether a process with this id may still be running (true when the system will not say).
bool process_is_running(unsigned long pid);

}  // namespace clatterbox
