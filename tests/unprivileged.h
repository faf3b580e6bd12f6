// What stops a write, made real for a test whoever runs it: running a piece of a test as a user
// whom file permissions stop (as root, in a child process that has become "nobody"), and a full
// disk (a file-size limit, which stops root too). POSIX only.
#pragma once

#ifndef _WIN32

#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

namespace clatterbox::test {

// While it lives, no write takes a file past `bytes`: the write fails with EFBIG (SIGXFSZ is
// ignored meanwhile, so the process does not die of it), as on a full disk. Check ok().
class FileSizeLimit {
  public:
    explicit FileSizeLimit(rlim_t bytes) {
        if (::getrlimit(RLIMIT_FSIZE, &saved_) != 0) {
            return;
        }
        rlimit tiny = saved_;
        tiny.rlim_cur = bytes;
        saved_handler_ = ::signal(SIGXFSZ, SIG_IGN);
        ok_ = ::setrlimit(RLIMIT_FSIZE, &tiny) == 0;
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;
    ~FileSizeLimit() {
        if (saved_handler_ != SIG_ERR) {
            ::setrlimit(RLIMIT_FSIZE, &saved_);
            ::signal(SIGXFSZ, saved_handler_);
        }
    }
    bool ok() const { return ok_; }

  private:
    rlimit saved_{};
    void (*saved_handler_)(int) = SIG_ERR;
    bool ok_ = false;
};

inline bool running_as_root() {
    return ::geteuid() == 0;
}

// Runs `work` as an ordinary user. As root: `folder` and all in it are handed to "nobody", and
// `work` runs in a child process that has dropped to that user; its gtest failures do not reach
// this process, so it reports through its exit status only (`work` returns false for a failure).
inline void run_unprivileged(const std::filesystem::path& folder,
                             const std::function<bool()>& work) {
    if (!running_as_root()) {
        EXPECT_TRUE(work());
        return;
    }
    const passwd* nobody = ::getpwnam("nobody");
    const uid_t uid = nobody != nullptr ? nobody->pw_uid : 65534;
    const gid_t gid = nobody != nullptr ? nobody->pw_gid : 65534;
    ASSERT_EQ(::lchown(folder.c_str(), uid, gid), 0);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        ASSERT_EQ(::lchown(entry.path().c_str(), uid, gid), 0);
    }
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const bool dropped =
            ::setgroups(0, nullptr) == 0 && ::setgid(gid) == 0 && ::setuid(uid) == 0;
        if (!dropped) {
            ::_exit(1);
        }
        if (::access(folder.c_str(), X_OK) != 0) {
            ::_exit(2);
        }
        ::_exit(work() ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the unprivileged part died";
    ASSERT_NE(WEXITSTATUS(status), 1) << "could not become nobody";
    ASSERT_NE(WEXITSTATUS(status), 2)
        << "nobody cannot reach " << folder << ": run the tests with a TMPDIR all may enter";
    ASSERT_EQ(WEXITSTATUS(status), 0) << "the unprivileged part failed";
}

}  // namespace clatterbox::test

#endif  // !_WIN32
