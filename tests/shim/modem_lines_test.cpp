// The modem-lines shim itself, on a pseudo-terminal with plain system calls: what its log says for
// each request, and when a tty counts as opened and as closed for the last time.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Events = std::vector<std::string>;

// A pseudo-terminal and the shim's log lines about its other side since it was made, without
// their times: "set 1 0" is DTR up, RTS down.
class ShimPty : public ::testing::Test {
  protected:
    void SetUp() override {
        const char* log = std::getenv("MODEM_LINES_LOG");
        ASSERT_NE(log, nullptr) << "run through ctest, which preloads libmodem_lines.so";
        log_ = log;
        std::error_code error;
        log_start_ = std::filesystem::exists(log_) ? std::filesystem::file_size(log_, error) : 0;
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        char name[128] = {};
        ASSERT_GE(master_, 0);
        ASSERT_EQ(::grantpt(master_), 0);
        ASSERT_EQ(::unlockpt(master_), 0);
        ASSERT_EQ(::ptsname_r(master_, name, sizeof name), 0);
        path_ = name;
    }
    void TearDown() override {
        if (master_ >= 0) {
            ::close(master_);
        }
    }

    int open_tty(bool hupcl) {
        const int fd = ::open(path_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        EXPECT_GE(fd, 0);
        termios settings{};
        EXPECT_EQ(::tcgetattr(fd, &settings), 0);
        settings.c_cflag = hupcl ? (settings.c_cflag | HUPCL) : (settings.c_cflag & ~HUPCL);
        EXPECT_EQ(::tcsetattr(fd, TCSANOW, &settings), 0);
        return fd;
    }

    Events events() const {
        std::ifstream in(log_, std::ios::binary);
        in.seekg(static_cast<std::streamoff>(log_start_));
        Events found;
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            long long time = 0;
            std::string event, dtr, rts, path;
            fields >> time >> event >> dtr >> rts >> path;
            EXPECT_GT(time, 0) << line;
            if (path == path_) {
                found.push_back(event + " " + dtr + " " + rts);
            }
        }
        return found;
    }

    std::string log_;
    std::uintmax_t log_start_ = 0;
    int master_ = -1;
    std::string path_;
};

TEST_F(ShimPty, TheFourRequestsMoveAndReportTheLines) {
    const int fd = open_tty(true);
    struct Request {
        unsigned long request;
        int bits;
        int lines_after;  // as TIOCMGET answers
    };
    const Request requests[] = {
        {TIOCMBIC, TIOCM_DTR | TIOCM_RTS, 0},  // both down at once: one line
        {TIOCMBIS, TIOCM_RTS, TIOCM_RTS},      // one up
        {TIOCMSET, TIOCM_DTR, TIOCM_DTR},      // both set: DTR up, RTS down, one line
        {TIOCMBIS, TIOCM_DTR, TIOCM_DTR},      // no change: no line
        {TIOCMBIC, TIOCM_CTS, TIOCM_DTR},      // bits other than DTR and RTS: no change
        {TIOCMSET, TIOCM_DTR | TIOCM_RTS, TIOCM_DTR | TIOCM_RTS},
    };
    for (const Request& r : requests) {
        int bits = r.bits;
        EXPECT_EQ(::ioctl(fd, r.request, &bits), 0);
        int now = -1;
        EXPECT_EQ(::ioctl(fd, TIOCMGET, &now), 0);
        EXPECT_EQ(now, r.lines_after);
    }
    EXPECT_EQ(events(), (Events{"open 1 1", "set 0 0", "set 0 1", "set 1 0", "set 1 1"}));
    ::close(fd);
}

TEST_F(ShimPty, TheLastCloseLeavesTheLinesAsTheKernelWould) {
    struct Case {
        bool hupcl;
        const char* at_close;
    };
    for (const Case c : {Case{true, "close 0 0"}, Case{false, "close 1 0"}}) {
        SCOPED_TRACE(c.hupcl ? "HUPCL" : "no HUPCL");
        const auto start = events().size();
        const int fd = open_tty(c.hupcl);
        int rts = TIOCM_RTS;
        ASSERT_EQ(::ioctl(fd, TIOCMBIC, &rts), 0);
        // A second way to the same tty, by dup and by opening it again: only the last close counts.
        const int copy = ::dup(fd);
        const int again = ::open(path_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        ::close(fd);
        ::close(again);
        EXPECT_EQ(events().size(), start + 2);
        // A child of fork closing its inherited copy does not close the tty.
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(copy);
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_EQ(events().size(), start + 2);
        ::close(copy);
        const Events all = events();
        EXPECT_EQ(Events(all.begin() + static_cast<long>(start), all.end()),
                  (Events{"open 1 1", "set 1 0", c.at_close}));
    }
}

TEST_F(ShimPty, AClosedOtherSideFailsEveryRequest) {
    const int fd = open_tty(true);
    ::close(master_);
    master_ = -1;
    for (unsigned long request : {TIOCMGET, TIOCMSET, TIOCMBIS, TIOCMBIC}) {
        int bits = TIOCM_DTR;
        errno = 0;
        EXPECT_EQ(::ioctl(fd, request, &bits), -1);
        EXPECT_EQ(errno, EIO);
    }
    ::close(fd);
    EXPECT_EQ(events(),
              (Events{"open 1 1", "fail 1 1", "fail 1 1", "fail 1 1", "fail 1 1", "close 0 0"}));
}

TEST_F(ShimPty, ADeviceWithoutLinesAndAFileAreLeftAlone) {
    for (const char* path : {"/dev/null", "/proc/self/status"}) {
        SCOPED_TRACE(path);
        const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        int bits = TIOCM_DTR;
        errno = 0;
        EXPECT_EQ(::ioctl(fd, TIOCMBIS, &bits), -1);
        EXPECT_EQ(errno, ENOTTY);
        ::close(fd);
    }
    // The pseudo-terminal's own side has no lines to ask for either.
    int bits = TIOCM_DTR;
    EXPECT_EQ(::ioctl(master_, TIOCMBIS, &bits), -1);
    EXPECT_EQ(events(), Events{});
}

}  // namespace
