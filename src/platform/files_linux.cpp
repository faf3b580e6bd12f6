// Files on Linux and other POSIX systems: plain POSIX calls, unnamed new files (O_TMPFILE) named
// through /proc once complete, fsync before rename.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <system_error>

#include "platform/error_text.h"
#include "platform/files.h"
#include "platform/files_native.h"

namespace clatterbox {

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

namespace native_files {

namespace {

namespace fs = std::filesystem;

// As many links as the kernel follows in one path before it gives ELOOP.
constexpr int MAX_LINK_HOPS = 40;

int descriptor(Handle handle) {
    return static_cast<int>(handle);
}

std::string last_error() {
    return errno_text(errno);
}

struct Followed {
    fs::path name;
    std::string error;
};

// The name the last component's symbolic links lead to, hop by hop, up to the first name that is
// no link (or does not exist: then it is the file a dangling link names).
Followed follow_links(const fs::path& path) {
    fs::path name = path;
    for (int hops = 0; hops <= MAX_LINK_HOPS; ++hops) {
        struct stat info {};
        if (::lstat(name.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) {
            return {name, {}};
        }
        std::error_code error;
        const fs::path next = fs::read_symlink(name, error);
        if (error) {
            return {{}, error.message()};
        }
        name = next.is_absolute() ? next : name.parent_path() / next;
    }
    return {{}, errno_text(ELOOP)};
}

// The path through which /proc gives access to an open descriptor's file.
std::string proc_path(int fd) {
    return "/proc/self/fd/" + std::to_string(fd);
}

// Gives the unnamed file behind `fd` the name `temp` (which must not exist): empty, or the
// system's text.
std::string link_unnamed_file(int fd, const fs::path& temp) {
    if (::linkat(AT_FDCWD, proc_path(fd).c_str(), AT_FDCWD, temp.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        return {};
    }
    const std::string error = last_error();
#ifdef AT_EMPTY_PATH
    // Needs a capability most users lack, but costs nothing to try.
    if (::linkat(fd, "", AT_FDCWD, temp.c_str(), AT_EMPTY_PATH) == 0) {
        return {};
    }
#endif
    return error;
}

}  // namespace

std::string close_handle(Handle handle) {
    return ::close(descriptor(handle)) == 0 ? std::string() : last_error();
}

std::string write_all(Handle handle, const char* data, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t wrote = ::write(descriptor(handle), data + done, size - done);
        if (wrote < 0) {
            if (errno == EINTR) {
                continue;
            }
            return last_error();
        }
        if (wrote == 0) {
            return errno_text(EIO);  // no progress and no reason: never seen on a file or pipe
        }
        done += static_cast<std::size_t>(wrote);
    }
    return {};
}

Target find_target(const fs::path& path) {
    // stat() follows every link as the kernel does, also the links of /proc (/dev/stdout) that
    // lead to a pipe or to a descriptor's file rather than to a name.
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0) {
        if (!S_ISREG(info.st_mode)) {
            return {Found::other, path, true, {}};
        }
        // The name the links end at is where the new file is made and renamed to; it must be
        // this very file.
        const Followed followed = follow_links(path);
        struct stat named {};
        const bool same = followed.error.empty() && ::lstat(followed.name.c_str(), &named) == 0 &&
                          S_ISREG(named.st_mode) && named.st_dev == info.st_dev &&
                          named.st_ino == info.st_ino;
        if (same) {
            return {Found::regular_file, followed.name, true, {}};
        }
        return {Found::regular_file, path, false, {}};
    }
    if (errno != ENOENT) {
        return {
            Found::nothing, {}, true, last_error()};  // a loop of links, a folder not searchable
    }
    // Nothing there; a dangling link names the file to create.
    const Followed followed = follow_links(path);
    return {Found::nothing, followed.name, true, followed.error};
}

ExistingFile open_existing(const fs::path& file) {
    ExistingFile existing;
    struct stat info {};
    if (::stat(file.c_str(), &info) != 0) {
        existing.error = last_error();
        return existing;
    }
    // A file without any write permission was made read-only on purpose and stays as it is, for
    // root too.
    if (S_ISREG(info.st_mode) && (info.st_mode & 0222) == 0) {
        existing.error = "The file is read-only";
        return existing;
    }
    // O_NONBLOCK: should a FIFO take the file's place meanwhile, opening it must not wait.
    OpenFile fd(::open(file.c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd.is_open()) {
        existing.error = last_error();
        return existing;
    }
    if (::fstat(descriptor(fd.get()), &info) != 0) {
        existing.error = last_error();
        return existing;
    }
    if (!S_ISREG(info.st_mode)) {
        existing.error = "Not a regular file";
        return existing;
    }
    existing.file = std::move(fd);
    // A replacement would leave other hard links on the old contents, and would belong to us
    // rather than to the file's owner.
    existing.keep_in_place = info.st_nlink > 1 || info.st_uid != ::geteuid();
    existing.mode = info.st_mode & 07777;
    existing.group = info.st_gid;
    return existing;
}

ExistingFile open_non_regular(const fs::path& path) {
    ExistingFile opened;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        opened.error = last_error();
    } else {
        opened.file = OpenFile(fd);
    }
    return opened;
}

NewFile create_beside(const fs::path& file, const fs::path& temp, const ExistingFile* old) {
    NewFile fresh;
    fresh.temp = temp;
    fs::path folder = file.parent_path();
    if (folder.empty()) {
        folder = ".";
    }
    // First a file without a name: it vanishes with its descriptor, so a process killed while
    // writing it leaves nothing behind. It can take a name only through /proc; without /proc
    // mounted, or where the file system has no such files (an older kernel, some network file
    // systems), a named one.
#ifdef O_TMPFILE
    const int unnamed = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (unnamed >= 0) {
        struct stat info {};
        if (::lstat(proc_path(unnamed).c_str(), &info) == 0) {
            fresh.file = OpenFile(unnamed);
        } else {
            ::close(unnamed);
        }
    }
#endif
    if (!fresh.file.is_open()) {
        const int named =
            ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (named < 0) {
            fresh.error = last_error();
            return fresh;
        }
        fresh.file = OpenFile(named);
        fresh.named = true;
    }
    // The replacement keeps the group and permission bits of the file it replaces (a file the
    // user made private stays private), as writing over it in place would. The group only where
    // the user belongs to it; the owner is the caller's to keep (open_existing).
    if (old != nullptr) {
        const int fd = descriptor(fresh.file.get());
        if (::fchown(fd, static_cast<uid_t>(-1), static_cast<gid_t>(old->group)) != 0) {
            // Not in that group: the new file keeps ours.
        }
        ::fchmod(fd, static_cast<mode_t>(old->mode));
    }
    return fresh;
}

std::string commit(NewFile& fresh, const fs::path& file) {
    const int fd = descriptor(fresh.file.get());
    // Without the fsync a power cut soon after the rename can leave the new name on an empty
    // file.
    if (::fsync(fd) != 0) {
        return last_error();
    }
    if (!fresh.named) {
        if (std::string error = link_unnamed_file(fd, fresh.temp); !error.empty()) {
            return error;
        }
        fresh.named = true;
    }
    if (std::string error = fresh.file.close(); !error.empty()) {
        return error;
    }
    if (std::rename(fresh.temp.c_str(), file.c_str()) != 0) {
        return last_error();
    }
    fresh.named = false;  // the name is the file's now
    return {};
}

std::string finish_in_place(OpenFile& file, std::uint64_t length, bool complete) {
    const int fd = descriptor(file.get());
    std::string error;
    if (::ftruncate(fd, static_cast<off_t>(length)) != 0 || (complete && ::fsync(fd) != 0)) {
        error = last_error();
    }
    std::string closed = file.close();
    return error.empty() ? closed : error;
}

}  // namespace native_files

}  // namespace clatterbox
