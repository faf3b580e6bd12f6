// The system calls under the file-writing policy of files.cpp, one implementation per system
// (files_linux.cpp, files_windows.cpp). Private to src/platform. Every failure is returned as the
// system's text; none throws for an I/O failure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

namespace clatterbox::native_files {

// A descriptor, or a HANDLE on Windows.
using Handle = std::intptr_t;
inline constexpr Handle NO_HANDLE = -1;

// Closes `handle`: empty, or the system's text when closing failed (on some file systems a failed
// write only shows up here).
std::string close_handle(Handle handle);

// Writes all `size` bytes at the handle's position: empty, or the system's text.
std::string write_all(Handle handle, const char* data, std::size_t size);

// One open file, closed when it goes.
class OpenFile {
  public:
    OpenFile() = default;
    explicit OpenFile(Handle handle) : handle_(handle) {}
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    OpenFile(OpenFile&& other) noexcept : handle_(other.handle_) { other.handle_ = NO_HANDLE; }
    OpenFile& operator=(OpenFile&& other) noexcept {
        if (this != &other) {
            close();
            handle_ = other.handle_;
            other.handle_ = NO_HANDLE;
        }
        return *this;
    }
    ~OpenFile() { close(); }

    bool is_open() const { return handle_ != NO_HANDLE; }
    Handle get() const { return handle_; }
    // Hands the handle over without closing it.
    Handle release() {
        const Handle handle = handle_;
        handle_ = NO_HANDLE;
        return handle;
    }
    // Closes now (once): as close_handle.
    std::string close() {
        const Handle handle = handle_;
        handle_ = NO_HANDLE;
        return handle == NO_HANDLE ? std::string() : close_handle(handle);
    }

  private:
    Handle handle_ = NO_HANDLE;
};

enum class Found { nothing, regular_file, other };

// What a path leads to once its symbolic links are followed.
struct Target {
    Found found = Found::nothing;
    // The regular file to write, or the name to create where nothing is: the path itself, or the
    // name its last link gives.
    std::filesystem::path file;
    // False when `file` is not the name the file can be replaced under (a descriptor's link in
    // /proc leading to a file that was removed): it is then written in place.
    bool replaceable = true;
    std::string error;  // non-empty: the path leads nowhere that can be written (a loop of links)
};
Target find_target(const std::filesystem::path& path);

// A file opened for writing, at its start, with what a replacement of it must keep.
struct ExistingFile {
    OpenFile file;
    std::string error;  // when `file` is not open: why
    // Replacing it would lose something: it has other hard links, or another owner.
    bool keep_in_place = false;
    // POSIX only: the permission bits and the group a replacement takes.
    std::uint32_t mode = 0;
    std::uint32_t group = 0;
};

// The regular file `file` (a Target's), unless it is read-only or cannot be written.
ExistingFile open_existing(const std::filesystem::path& file);

// A device, FIFO or other file that is not a regular file, opened to be written into (a FIFO
// waits for its reader).
ExistingFile open_non_regular(const std::filesystem::path& path);

// A new file beside the one it is to replace, not yet under that file's name.
struct NewFile {
    OpenFile file;
    std::string error;           // when `file` is not open: why
    std::filesystem::path temp;  // the name it has, or takes before the rename
    bool named = false;          // it has `temp` now: removed unless committed
    NewFile() = default;
    NewFile(NewFile&& other) noexcept
        : file(std::move(other.file)),
          error(std::move(other.error)),
          temp(std::move(other.temp)),
          named(other.named) {
        other.named = false;  // the file is this one's to remove now
    }
    NewFile& operator=(NewFile&&) = delete;
    ~NewFile() {
        file.close();  // Windows cannot remove a file that is still open
        if (named) {
            std::error_code ignored;
            std::filesystem::remove(temp, ignored);  // only ever our own: made exclusively
        }
    }
};

// Creates the new file for `file` in its folder: unnamed where the system allows it, else named
// `temp`. With `old`, the file it replaces, the new one takes its permission bits and group.
NewFile create_beside(const std::filesystem::path& file, const std::filesystem::path& temp,
                      const ExistingFile* old);

// Puts the complete new file on disk and in the place of `file` in one step: empty, or the
// system's text (the old file then stays as it was).
std::string commit(NewFile& fresh, const std::filesystem::path& file);

// Ends a write in place of `length` bytes from the start: cut there, and on disk when
// `complete`; closed. Empty, or the system's text.
std::string finish_in_place(OpenFile& file, std::uint64_t length, bool complete);

}  // namespace clatterbox::native_files
