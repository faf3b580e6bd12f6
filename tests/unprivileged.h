// Running a piece of a test as a user whom file permissions stop, whoever runs the tests: as root,
// in a child process that has become "nobody". POSIX only.
#pragma once

#ifndef _WIN32

#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

namespace clatterbox::test {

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
