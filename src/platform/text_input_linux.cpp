// Standard input on Linux: read(2) as data comes, and a terminal in non-canonical mode (termios)
// for keys as typed, its mode given back on every way out that leaves the process a chance.
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <mutex>

#include "platform/error_text.h"
#include "platform/text_input.h"

namespace clatterbox {

namespace {

constexpr std::size_t READ_SIZE = 65536;

// The one switched terminal, for the signal handlers: the fields are written before `switched`
// is set and the handlers installed, and only read while it is set.
int switched_fd = -1;
struct termios saved_mode {};
struct termios typed_mode {};
volatile sig_atomic_t switched = 0;

constexpr std::array<int, 6> CRASH_SIGNALS = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGQUIT};
std::array<struct sigaction, CRASH_SIGNALS.size()> old_crash_actions{};
struct sigaction old_continue_action {};

void restore_mode() noexcept {
    if (switched != 0) {
        switched = 0;
        ::tcsetattr(switched_fd, TCSANOW, &saved_mode);
    }
}

// The mode back, then the signal again with its default action (SA_RESETHAND put it back): the
// process dies of it as it would have, core file included.
extern "C" void on_crash_signal(int signal) {
    restore_mode();
    ::raise(signal);
}

// After a stop (Ctrl+Z) the shell gave the terminal its own mode; `fg` continues us here.
extern "C" void on_continue(int) {
    if (switched != 0) {
        ::tcsetattr(switched_fd, TCSANOW, &typed_mode);
    }
}

bool in_background(int fd) {
    // Only the controlling terminal has a foreground group; another terminal (a test's
    // pseudo-terminal) cannot stop us for changing its mode.
    const pid_t foreground = ::tcgetpgrp(fd);
    return foreground != -1 && foreground != ::getpgrp();
}

class DescriptorInput final : public TextInput {
  public:
    DescriptorInput(int fd, TerminalKeys keys) : fd_(fd) {
        struct termios mode {};
        if (keys != TerminalKeys::as_typed || ::tcgetattr(fd, &mode) != 0 || in_background(fd) ||
            switched != 0) {
            return;
        }
        saved_mode = mode;
        // Non-canonical: each byte as it comes (at least one, no timer). Echo and the signal keys
        // (Ctrl+C, Ctrl+Z, Ctrl+\) stay; the end-of-file key arrives as a byte and ends the input.
        mode.c_lflag &= static_cast<tcflag_t>(~ICANON);
        mode.c_cc[VMIN] = 1;
        mode.c_cc[VTIME] = 0;
        typed_mode = mode;
        end_key_ = saved_mode.c_cc[VEOF];
        switched_fd = fd;
        struct sigaction crash {};
        crash.sa_handler = on_crash_signal;
        sigemptyset(&crash.sa_mask);
        crash.sa_flags = SA_RESETHAND;
        for (std::size_t i = 0; i < CRASH_SIGNALS.size(); ++i) {
            ::sigaction(CRASH_SIGNALS[i], &crash, &old_crash_actions[i]);
        }
        struct sigaction cont {};
        cont.sa_handler = on_continue;
        sigemptyset(&cont.sa_mask);
        cont.sa_flags = SA_RESTART;
        ::sigaction(SIGCONT, &cont, &old_continue_action);
        switched = 1;
        if (::tcsetattr(fd, TCSANOW, &typed_mode) != 0) {
            restore_terminal();
            return;
        }
        owns_switch_ = true;
    }
    ~DescriptorInput() override { restore_terminal(); }

    InputRead read() override {
        InputRead result;
        std::array<char, READ_SIZE> buffer;
        ssize_t n;
        do {
            n = ::read(fd_, buffer.data(), buffer.size());
        } while (n < 0 && errno == EINTR);
        if (n < 0) {
            result.ended = true;
            result.error = errno_text(errno);
            return result;
        }
        result.bytes.assign(buffer.data(), static_cast<std::size_t>(n));
        if (n == 0) {
            result.ended = true;
        } else if (end_key_ != 0) {
            // The end-of-file key typed: what came before it in this read is the input's last.
            if (const auto at = result.bytes.find(static_cast<char>(end_key_));
                at != std::string::npos) {
                result.bytes.resize(at);
                result.ended = true;
            }
        }
        return result;
    }

    void restore_terminal() noexcept override {
        const std::lock_guard lock(restore_mutex_);
        if (!owns_switch_) {
            return;
        }
        owns_switch_ = false;
        restore_mode();
        for (std::size_t i = 0; i < CRASH_SIGNALS.size(); ++i) {
            ::sigaction(CRASH_SIGNALS[i], &old_crash_actions[i], nullptr);
        }
        ::sigaction(SIGCONT, &old_continue_action, nullptr);
    }

    bool keys_as_typed() const noexcept override { return owns_switch_; }

  private:
    int fd_;
    std::mutex restore_mutex_;
    std::atomic<bool> owns_switch_ = false;
    // Set once, before any read: after a restore the terminal reads it as its end-of-file key
    // again, so it never arrives as a byte.
    cc_t end_key_ = 0;
};

}  // namespace

std::unique_ptr<TextInput> open_standard_input(TerminalKeys keys) {
    return open_descriptor_input(STDIN_FILENO, keys);
}

std::unique_ptr<TextInput> open_descriptor_input(int fd, TerminalKeys keys) {
    return std::make_unique<DescriptorInput>(fd, keys);
}

void restore_terminal_at_once() noexcept {
    restore_mode();
}

}  // namespace clatterbox
