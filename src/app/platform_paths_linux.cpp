// The settings file's operating-system services on Linux and other POSIX systems: XDG folders,
// plain POSIX file calls, fsync before rename.
#include "app/platform_paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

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

std::optional<std::string> read_small_file(const std::filesystem::path& path,
                                           std::size_t max_bytes) {
    // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer forever.
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (fd.get() < 0) {
        return std::nullopt;
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return std::nullopt;
    }
    if (info.st_size < 0 || static_cast<unsigned long long>(info.st_size) > max_bytes) {
        return std::nullopt;
    }
    // The size is only a hint (files under /proc say 0, a file may grow meanwhile): read to the
    // end, but never more than one byte past the limit.
    std::string text;
    text.resize(max_bytes + 1);
    std::size_t used = 0;
    while (used < text.size()) {
        const ssize_t got = ::read(fd.get(), text.data() + used, text.size() - used);
        if (got == 0) {
            break;
        }
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::nullopt;
        }
        used += static_cast<std::size_t>(got);
    }
    if (used > max_bytes) {
        return std::nullopt;
    }
    text.resize(used);
    return text;
}

bool write_new_file(const std::filesystem::path& path, std::string_view bytes) {
    FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (fd.get() < 0) {
        return false;
    }
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t wrote = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
        if (wrote < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        done += static_cast<std::size_t>(wrote);
    }
    // Without the fsync a power cut soon after the rename can leave the new name on an empty file.
    if (::fsync(fd.get()) != 0) {
        return false;
    }
    return fd.close();
}

bool replace_file_atomically(const std::filesystem::path& tmp,
                             const std::filesystem::path& target) {
    // The replacement keeps the permission bits of the file it replaces (a settings file the user
    // made private stays private), as writing over it in place would.
    struct stat old_info {};
    if (::stat(target.c_str(), &old_info) == 0 && S_ISREG(old_info.st_mode)) {
        ::chmod(tmp.c_str(), old_info.st_mode & 07777);
    }
    return std::rename(tmp.c_str(), target.c_str()) == 0;
}

unsigned long current_process_id() {
    return static_cast<unsigned long>(::getpid());
}

}  // namespace clatterbox
