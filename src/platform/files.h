// Files: reading one in pieces, and the one way this program writes a file (the settings file and
// WAV files alike), so that a failure or a stop never leaves half a file where a whole one was.
// The policy is in files.cpp; the system calls under it in files_linux.cpp and files_windows.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>

namespace clatterbox {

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

// Writes the whole content to `out`, as it is made: a large content is streamed, never held.
// Returns false to abandon the file (a stop was asked for, or the content could not be made).
using FileContent = std::function<bool(std::ostream& out)>;

// What becomes of a path that leads to something other than a regular file.
enum class NonRegularFile {
    leave_alone,  // never opened (opening some devices does things): the write fails
    write_into,   // written into as it is, never replaced: a pipe, /dev/stdout, /dev/null
};

struct FileWriteOptions {
    NonRegularFile non_regular = NonRegularFile::leave_alone;
};

enum class FileWriteOutcome {
    written,    // the file holds the whole content
    failed,     // see `error`
    abandoned,  // the content said to stop
};

struct FileWriteResult {
    FileWriteOutcome outcome = FileWriteOutcome::failed;
    std::string error;  // with `failed`: why, in the system's words or a clear text of our own
};

// Writes `content` to the file at `path`, creating it when missing:
// - Symbolic links are followed, and the file they lead to is written; the links stay. When the
//   last link dangles, the file it names is created. A loop of links fails with the system's
//   "too many levels of symbolic links" and nothing is changed.
// - Normally the content goes to a new file beside that file, which takes its name in one step
//   only once complete and on disk (fsync, or FlushFileBuffers on Windows): a failure, an abandon
//   or a killed process leave the old file whole. The new file has no name at all while it is
//   written where the system allows (Linux's O_TMPFILE), else a temporary one that a failure
//   removes; temporary files of processes that died are removed at the next write. A replacement
//   keeps the old file's permission bits and group.
// - It writes in place instead (from the start, then cut to length) where a replacement would
//   lose something: when the file has other hard links or another owner, or when its folder takes
//   no new files. A failure or an abandon there leaves the file cut where the writing stopped.
// - A file that is read-only is never written, for root neither.
// - Anything else the path leads to (a device, a FIFO, a folder) is as `options` says.
// Throws only what `content` throws, or for want of memory: a new file is then removed, and a file
// written in place is left as far as it was written. Two writes of the same file must not run at
// once in one process: each takes the other's temporary file for a stale one.
FileWriteResult write_file_safely(const std::filesystem::path& path, const FileContent& content,
                                  const FileWriteOptions& options = {});

}  // namespace clatterbox
