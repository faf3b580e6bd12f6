// Standard input as it comes: pieces of a pipe as they are written and its end, and on Linux a
// terminal (a pseudo-terminal here) handing over each key as typed, its mode given back on every
// way out, a crash included.
#include "platform/text_input.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#endif

namespace clatterbox {
namespace {

using namespace std::chrono_literals;

// A read on a thread of its own, so that a test can see whether it has returned yet.
std::future<InputRead> read_async(TextInput& input) {
    return std::async(std::launch::async, [&input] { return input.read(); });
}

#ifdef _WIN32

// Standard input made a pipe whose writing end the test holds.
struct PipeStdin : ::testing::Test {
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    HANDLE saved = ::GetStdHandle(STD_INPUT_HANDLE);
    void SetUp() override {
        ASSERT_TRUE(::CreatePipe(&read_end, &write_end, nullptr, 0));
        ::SetStdHandle(STD_INPUT_HANDLE, read_end);
    }
    void TearDown() override {
        ::SetStdHandle(STD_INPUT_HANDLE, saved);
        if (write_end != nullptr) {
            ::CloseHandle(write_end);
        }
        ::CloseHandle(read_end);
    }
    void write(const std::string& text) {
        DWORD written = 0;
        ASSERT_TRUE(::WriteFile(write_end, text.data(), static_cast<DWORD>(text.size()), &written,
                                nullptr));
    }
    void close_writer() {
        ::CloseHandle(write_end);
        write_end = nullptr;
    }
};

TEST_F(PipeStdin, PiecesComeAsWrittenAndTheEndAfterThem) {
    const auto input = open_standard_input(TerminalKeys::as_typed);
    EXPECT_FALSE(input->keys_as_typed());  // no console
    write("eee\n");
    const InputRead first = input->read();
    EXPECT_EQ(first.bytes, "eee\n");
    EXPECT_FALSE(first.ended);
    auto second = read_async(*input);
    EXPECT_EQ(second.wait_for(100ms), std::future_status::timeout) << "returned before the write";
    write("\xE2\x82");
    EXPECT_EQ(second.get().bytes, "\xE2\x82");  // bytes as they come: the sender joins them
    close_writer();
    const InputRead end = input->read();
    EXPECT_TRUE(end.ended);
    EXPECT_EQ(end.bytes, "");
    EXPECT_EQ(end.error, "");
}

#else

// A pseudo-terminal: the test types on `master`, the input reads `slave`.
struct Pty : ::testing::Test {
    int master = -1;
    int slave = -1;
    struct termios original {};
    void SetUp() override {
        master = ::posix_openpt(O_RDWR | O_NOCTTY);
        ASSERT_GE(master, 0);
        ASSERT_EQ(::grantpt(master), 0);
        ASSERT_EQ(::unlockpt(master), 0);
        slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
        ASSERT_GE(slave, 0);
        ASSERT_EQ(::tcgetattr(slave, &original), 0);
        ASSERT_NE(original.c_lflag & ICANON, 0u);
    }
    void TearDown() override {
        ::close(slave);
        ::close(master);
    }
    void type(const std::string& keys) {
        ASSERT_EQ(::write(master, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
    }
    // What the terminal echoed so far.
    std::string echoed() {
        std::string seen;
        char buffer[256];
        for (;;) {
            pollfd p{master, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) {
                return seen;
            }
            const ssize_t n = ::read(master, buffer, sizeof buffer);
            if (n <= 0) {
                return seen;
            }
            seen.append(buffer, static_cast<std::size_t>(n));
        }
    }
    bool canonical() {
        struct termios mode {};
        return ::tcgetattr(slave, &mode) == 0 && (mode.c_lflag & ICANON) != 0;
    }
    // The whole mode as it was before the test.
    bool as_before() {
        struct termios mode {};
        return ::tcgetattr(slave, &mode) == 0 && mode.c_lflag == original.c_lflag &&
               mode.c_iflag == original.c_iflag && mode.c_cc[VMIN] == original.c_cc[VMIN] &&
               mode.c_cc[VTIME] == original.c_cc[VTIME];
    }
};

TEST_F(Pty, KeysAsTypedComeOneByOneWithEchoAndTheEndKeyEndsTheInput) {
    const auto input = open_descriptor_input(slave, TerminalKeys::as_typed);
    ASSERT_TRUE(input->keys_as_typed());
    EXPECT_FALSE(canonical());
    type("e");
    const InputRead key = input->read();  // no Enter: a canonical terminal would hold it
    EXPECT_EQ(key.bytes, "e");
    EXPECT_FALSE(key.ended);
    EXPECT_EQ(echoed(), "e");
    // Ctrl+D after a letter in the same read: the letter is kept, nothing after the key.
    type("t\x04x");
    const InputRead end = input->read();
    EXPECT_EQ(end.bytes, "t");
    EXPECT_TRUE(end.ended);
    EXPECT_EQ(end.error, "");
}

TEST_F(Pty, AsLinesLeavesTheTerminalAlone) {
    const auto input = open_descriptor_input(slave, TerminalKeys::as_lines);
    EXPECT_FALSE(input->keys_as_typed());
    EXPECT_TRUE(as_before());
    type("ab\n");
    EXPECT_EQ(input->read().bytes, "ab\n");
}

TEST_F(Pty, RestoredWhileAReadWaitsTheReadGoesOnAsLines) {
    // The sender's end of a run: the mode given back from another thread while the reader waits.
    const auto input = open_descriptor_input(slave, TerminalKeys::as_typed);
    auto pending = read_async(*input);
    EXPECT_EQ(pending.wait_for(50ms), std::future_status::timeout);
    input->restore_terminal();
    EXPECT_TRUE(as_before());
    EXPECT_FALSE(input->keys_as_typed());
    type("k\n");
    EXPECT_EQ(pending.get().bytes, "k\n");
    input->restore_terminal();  // again: nothing more to do
    EXPECT_TRUE(as_before());
}

TEST_F(Pty, DestroyedTheModeIsBack) {
    open_descriptor_input(slave, TerminalKeys::as_typed).reset();
    EXPECT_TRUE(as_before());
}

// Ways out of a process that holds the terminal switched, each in a child process: how the
// child ends, and whether it dies of a signal (0: exits with status 0).
struct WayOut {
    const char* name;
    void (*end)();
    int signal;
};

void PrintTo(const WayOut& w, std::ostream* os) {
    *os << w.name;
}

const WayOut WAYS_OUT[] = {
    {"abort", [] { ::abort(); }, SIGABRT},
    {"segmentation_fault", [] { ::raise(SIGSEGV); }, SIGSEGV},
    {"quit_key", [] { ::raise(SIGQUIT); }, SIGQUIT},
    // What clatterbox-send's SIGINT and SIGTERM handlers do before _exit.
    {"stop_signal_handler",
     [] {
         restore_terminal_at_once();
         ::_exit(0);
     },
     0},
};

struct PtyWayOut : Pty, ::testing::WithParamInterface<WayOut> {};

TEST_P(PtyWayOut, LeavesTheTerminalAsItWas) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const rlimit no_core{0, 0};
        ::setrlimit(RLIMIT_CORE, &no_core);
        const auto input = open_descriptor_input(slave, TerminalKeys::as_typed);
        if (!input->keys_as_typed()) {
            ::_exit(3);
        }
        GetParam().end();
        ::_exit(4);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    if (GetParam().signal != 0) {
        ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
        EXPECT_EQ(WTERMSIG(status), GetParam().signal);  // it still dies of its own signal
    } else {
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
    EXPECT_TRUE(as_before());
}

INSTANTIATE_TEST_SUITE_P(Ways, PtyWayOut, ::testing::ValuesIn(WAYS_OUT),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Pty, ContinuedAfterAStopKeysAreAsTypedAgain) {
    // The shell gives the terminal its own mode when a job stops (Ctrl+Z); `fg` sends SIGCONT.
    const auto input = open_descriptor_input(slave, TerminalKeys::as_typed);
    ASSERT_TRUE(input->keys_as_typed());
    ASSERT_EQ(::tcsetattr(slave, TCSANOW, &original), 0);
    ASSERT_EQ(::raise(SIGCONT), 0);
    EXPECT_FALSE(canonical());
    input->restore_terminal();
    ASSERT_EQ(::raise(SIGCONT), 0);  // the handler is gone with the switch
    EXPECT_TRUE(as_before());
}

TEST(PipeInput, PiecesComeAsWrittenAndTheEndAfterThem) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const auto input = open_descriptor_input(fds[0], TerminalKeys::as_typed);
    EXPECT_FALSE(input->keys_as_typed());  // not a terminal
    ASSERT_EQ(::write(fds[1], "eee\n", 4), 4);
    const InputRead first = input->read();
    EXPECT_EQ(first.bytes, "eee\n");
    EXPECT_FALSE(first.ended);
    auto second = read_async(*input);
    EXPECT_EQ(second.wait_for(100ms), std::future_status::timeout) << "returned before the write";
    ASSERT_EQ(::write(fds[1], "\xE2\x82", 2), 2);
    EXPECT_EQ(second.get().bytes, "\xE2\x82");  // bytes as they come: the sender joins them
    ::close(fds[1]);
    const InputRead end = input->read();
    EXPECT_TRUE(end.ended);
    EXPECT_EQ(end.bytes, "");
    EXPECT_EQ(end.error, "");
    ::close(fds[0]);
}

#endif

}  // namespace
}  // namespace clatterbox
