// The settings file's operating-system services on Linux and other POSIX systems: XDG folders,
// plain POSIX file calls, unnamed temporary files (O_TMPFILE), fsync before rename.
#include "platform/files.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace clatterbox {

namespace {

// Closes the descriptor when the scope ends, whatever path leaves it.
class FileDescriptor {
  public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    int get() const { return fd_; }
    // Closes now and says whether the close succeeded: on some file systems a failed write only
    // shows up here.
    bool close() {
        const int fd = fd_;
        fd_ = -1;
        return ::close(fd) == 0;
    }

  private:
    int fd_;
};

std::optional<std::filesystem::path> non_empty_environment_path(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') {
        return std::nullopt;
    }
    return std::filesystem::path(value);
}

}  // namespace

std::optional<std::filesystem::path> config_path_from_environment() {
    const char* value = std::getenv("CLATTERBOX_CONFIG");
    if (value == nullptr) {
        return std::nullopt;
    }
    return std::filesystem::path(value);
}

std::optional<std::filesystem::path> user_settings_folder() {
    // The XDG base-directory rule: a relative $XDG_CONFIG_HOME is invalid and is ignored.
    if (auto xdg = non_empty_environment_path("XDG_CONFIG_HOME"); xdg && xdg->is_absolute()) {
        return *xdg / "clatterbox";
    }
    if (auto home = non_empty_environment_path("HOME")) {
        return *home / ".config" / "clatterbox";
    }
    return std::nullopt;
}

FileReader::FileReader(const std::filesystem::path& path) {
    // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer forever.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        return;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return;
    }
    handle_ = fd;
}

FileReader::~FileReader() {
    if (is_open()) {
        ::close(static_cast<int>(handle_));
    }
}

bool FileReader::is_open() const {
    return handle_ >= 0;
}

std::optional<std::size_t> FileReader::read(char* buffer, std::size_t size) {
    if (!is_open()) {
        return std::nullopt;
    }
    for (;;) {
        const ssize_t got = ::read(static_cast<int>(handle_), buffer, size);
        if (got >= 0) {
            return static_cast<std::size_t>(got);
        }
        if (errno != EINTR) {
            return std::nullopt;
        }
    }
}

namespace {

bool write_all(int fd, std::string_view bytes, off_t offset) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t wrote = ::pwrite(fd, bytes.data() + done, bytes.size() - done,
                                       offset + static_cast<off_t>(done));
        if (wrote < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        done += static_cast<std::size_t>(wrote);
    }
    return true;
}

// Over the old contents from the start, then cut to length: what an editor's plain save does.
bool write_in_place(int fd, std::string_view bytes) {
    return write_all(fd, bytes, 0) && ::ftruncate(fd, static_cast<off_t>(bytes.size())) == 0 &&
           ::fsync(fd) == 0;
}

enum class Replace { done, no_new_file, failed };

// A new file in `folder` that has no name yet: it vanishes with its descriptor, so a process
// killed while writing it leaves nothing behind. -1 where the file system cannot do this.
int open_unnamed_file(const std::filesystem::path& folder) {
#ifdef O_TMPFILE
    return ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
#else
    (void)folder;
    errno = EOPNOTSUPP;
    return -1;
#endif
}

// Gives the unnamed file behind `fd` the name `temp` (which must not exist).
bool link_unnamed_file(int fd, const std::filesystem::path& temp) {
    const std::string proc_path = "/proc/self/fd/" + std::to_string(fd);
    if (::linkat(AT_FDCWD, proc_path.c_str(), AT_FDCWD, temp.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        return true;
    }
#ifdef AT_EMPTY_PATH
    // Without /proc mounted; needs a capability most users lack, but costs nothing to try.
    return ::linkat(fd, "", AT_FDCWD, temp.c_str(), AT_EMPTY_PATH) == 0;
#else
    return false;
#endif
}

// Writes `bytes` to a new file in `target`'s folder and renames it over `target`. `old` is the
// file being replaced, whose permission bits the new one takes, or null when there is none.
Replace replace_with_new_file(const std::filesystem::path& target,
                              const std::filesystem::path& temp, std::string_view bytes,
                              const struct stat* old) {
    std::filesystem::path folder = target.parent_path();
    if (folder.empty()) {
        folder = ".";
    }
    // First an unnamed file, named only once complete; where that is not possible (an older
    // kernel, some network file systems, no /proc) a named one, removed on failure.
    for (const bool unnamed : {true, false}) {
        FileDescriptor fd(
            unnamed
                ? open_unnamed_file(folder)
                : ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666));
        if (fd.get() < 0) {
            continue;
        }
        // The replacement keeps the group and permission bits of the file it replaces (a
        // settings file the user made private stays private), as writing over it in place would.
        // The group only where the user belongs to it; the owner is the caller's to check.
        if (old != nullptr) {
            ::fchown(fd.get(), static_cast<uid_t>(-1), old->st_gid);
            ::fchmod(fd.get(), old->st_mode & 07777);
        }
        // Without the fsync a power cut soon after the rename can leave the new name on an empty
        // file.
        const bool complete = write_all(fd.get(), bytes, 0) && ::fsync(fd.get()) == 0;
        if (unnamed && complete && !link_unnamed_file(fd.get(), temp)) {
            continue;  // cannot be named: try a named file
        }
        if (complete && fd.close() && std::rename(temp.c_str(), target.c_str()) == 0) {
            return Replace::done;
        }
        if (!unnamed || complete) {
            ::unlink(temp.c_str());  // only ever our own: it was created exclusively
        }
        return Replace::failed;
    }
    return Replace::no_new_file;
}

}  // namespace

bool write_file_safely(const std::filesystem::path& target, const std::filesystem::path& temp,
                       std::string_view bytes) {
    struct stat info {};
    if (::stat(target.c_str(), &info) != 0) {
        // Missing: a new file, complete before it appears. A folder that refuses new files
        // refuses the file itself too, so there is nothing to fall back to.
        return errno == ENOENT &&
               replace_with_new_file(target, temp, bytes, nullptr) == Replace::done;
    }
    // Devices, FIFOs, sockets and folders are never replaced nor written (opening some devices
    // does things); a file without any write permission was made read-only on purpose and stays
    // as it is, for root too.
    if (!S_ISREG(info.st_mode) || (info.st_mode & 0222) == 0) {
        return false;
    }
    // Opening it for writing first tells whether writing in place would be allowed at all: when
    // it is not, neither is replacing it. O_NONBLOCK: should a FIFO take its place meanwhile.
    FileDescriptor fd(::open(target.c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (fd.get() < 0 || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return false;
    }
    // A replacement would leave other hard links on the old text, and would belong to us rather
    // than to the file's owner: write those in place.
    const bool keep_file = info.st_nlink > 1 || info.st_uid != ::geteuid();
    if (!keep_file) {
        const Replace replaced = replace_with_new_file(target, temp, bytes, &info);
        if (replaced != Replace::no_new_file) {
            return replaced == Replace::done;
        }
        // A folder that takes no new files (a shared or managed one) while the file itself is
        // writable: in place is the only way to save.
    }
    return write_in_place(fd.get(), bytes) && fd.close();
}

unsigned long current_process_id() {
    return static_cast<unsigned long>(::getpid());
}

bool process_is_running(unsigned long pid) {
    const auto id = static_cast<pid_t>(pid);
    if (id <= 0 || static_cast<unsigned long>(id) != pid) {
        return true;  // not a process id this system uses: say nothing is known
    }
    // EPERM: it runs, as another user.
    return ::kill(id, 0) == 0 || errno != ESRCH;
}

}  // namespace clatterbox
