// The keying's PTT through Debian's rigctld (libhamlib-utils) and its dummy rig, started by the
// test on a free port: PTT follows the transmission, rigctld reads the state back, and a rigctld
// that goes away mid-transmission is said so once.
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "keying/keying_fakes.h"
#include "keying/keying_start.h"

// Runs the keying against a real rigctld process and checks it from two sides: the status and
// notes the keying gives out, and the PTT state that a separate connection reads back from
// rigctld. The Rigctld member starts the process as the fixture is constructed, so it already
// answers, or has failed to, when SetUp runs. A script then tells the keying what is heard, and
// destroying the Keying is itself a tested step, because it must switch PTT off.
extern char** environ;

namespace clatterbox {
namespace {

using namespace test;

// Binding to port 0 lets the kernel pick an unused port, which getsockname reads back. Nothing
// holds the port once the socket is closed, so the caller must be ready to try another one.
std::uint16_t free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof where;
    ::bind(fd, reinterpret_cast<sockaddr*>(&where), size);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&where), &size);
    ::close(fd);
    return ntohs(where.sin_port);
}

// One command to rigctld over a connection of its own; its answer's first line, empty on failure.
std::string ask(std::uint16_t port, const std::string& command) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    where.sin_port = htons(port);
    std::string answer;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) == 0 &&
        ::write(fd, command.data(), command.size()) == static_cast<ssize_t>(command.size())) {
        char c = 0;
        // Reading single bytes stops right after the first line. A closed connection ends the loop
        // too, leaving what had arrived.
        while (::read(fd, &c, 1) == 1 && c != '\n') {
            answer += c;
        }
    }
    ::close(fd);
    return answer;
}

// rigctld on 127.0.0.1 with the dummy rig and its PTT, ended with SIGTERM (or `kill`).
class Rigctld {
  public:
    Rigctld() {
        // Each attempt takes a new port, in case another process got the last one first. pid_ is
        // set only once rigctld has answered, so it doubles as the sign of success.
        for (int attempt = 0; attempt < 5 && pid_ == -1; ++attempt) {
            port_ = free_port();
            std::vector<std::string> args = {
                "rigctld", "-m", "1", "-P", "RIG", "-T", "127.0.0.1", "-t", std::to_string(port_)};
            std::vector<char*> argv;
            // argv points into the strings of args, so args must stay unchanged until the spawn.
            for (std::string& a : args) {
                argv.push_back(a.data());
            }
            argv.push_back(nullptr);
            pid_t pid = -1;
            if (::posix_spawn(&pid, "/usr/bin/rigctld", nullptr, nullptr, argv.data(), environ) !=
                0) {
                return;
            }
            // Ready once it answers (within 10 s: the machine may be busy).
            for (int i = 0; i < 200 && pid_ == -1; ++i) {
                int status = 0;
                if (::waitpid(pid, &status, WNOHANG) == pid) {
                    break;
                }
                if (!ask(port_, "t\n").empty()) {
                    pid_ = pid;
                } else {
                    std::this_thread::sleep_for(50ms);
                }
            }
            if (pid_ == -1) {
                stop(pid);
            }
        }
    }
    ~Rigctld() { kill(); }
    Rigctld(const Rigctld&) = delete;
    Rigctld& operator=(const Rigctld&) = delete;

    bool running() const { return pid_ != -1; }
    std::uint16_t port() const { return port_; }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    // Clearing pid_ makes a second call do nothing, so the destructor can follow a test that has
    // already ended rigctld.
    void kill() {
        if (pid_ != -1) {
            stop(pid_);
            pid_ = -1;
        }
    }

  private:
    // Waits until the process has ended, so nothing listens on its port afterwards. A wait
    // interrupted by a signal is started again.
    static void stop(pid_t pid) {
        ::kill(pid, SIGTERM);
        int status = 0;
        while (::waitpid(pid, &status, 0) == -1 && errno == EINTR) {
        }
    }
    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
};

class KeyingRigctldTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Tells a missing program from one that did not start. A fatal failure here keeps the test
        // body from running.
        if (::access("/usr/bin/rigctld", X_OK) != 0) {
            GTEST_FAIL() << "rigctld is missing: install libhamlib-utils";
        }
        ASSERT_TRUE(rigctld.running());
    }
    std::unique_ptr<Keying> start() {
        OnAirSettings settings;
        settings.rig = rigctld.address();
        KeyingHooks hooks;
        // The lock is shared with all_notes(), as notes may arrive from the keying's own thread
        // while the test reads them.
        hooks.note = [this](const std::string& line) {
            std::lock_guard<std::mutex> lock(notes_mutex);
            notes.push_back(line);
        };
        return start_keying(settings, script_source(handle), std::move(hooks));
    }
    std::vector<std::string> all_notes() {
        std::lock_guard<std::mutex> lock(notes_mutex);
        return notes;
    }

    Rigctld rigctld;
    ScriptHandle handle;
    std::mutex notes_mutex;
    std::vector<std::string> notes;
};

TEST_F(KeyingRigctldTest, PttFollowsTheTransmission) {
    auto keying = start();
    ASSERT_TRUE(keying);
    const std::string rig = "Rig " + rigctld.address() + ": ";
    EXPECT_TRUE(eventually([&] { return keying->status() == rig + "ready"; }));
    // The mark runs from 100 to 400 ms from now. With 50 ms of lead and 200 ms of tail, PTT is
    // wanted from 50 to 600 ms, and the "PTT on" checks must fall within that.
    const Clock::time_point first = Clock::now() + 100ms;
    handle.with_lock([&](ScriptedKeyer& k) {
        k.add_marks(first, {{300ms, 0ms}}, 50ms, 200ms);
        k.ptt_wanted = true;
    });
    EXPECT_TRUE(eventually([&] { return keying->status() == rig + "PTT on"; }));
    EXPECT_EQ(ask(rigctld.port(), "t\n"), "1");
    EXPECT_TRUE(eventually([&] { return keying->status() == rig + "ready"; }));
    EXPECT_EQ(ask(rigctld.port(), "t\n"), "0");

    // Held on, then the way out says "T 0".
    keying->hold_ptt(true);
    EXPECT_TRUE(eventually([&] { return ask(rigctld.port(), "t\n") == "1"; }));
    keying.reset();
    // Asked once without polling: PTT must already be off when the Keying's destructor returns.
    EXPECT_EQ(ask(rigctld.port(), "t\n"), "0");
    EXPECT_TRUE(all_notes().empty());
}

TEST_F(KeyingRigctldTest, RigctldThatGoesAwayIsSaidOnce) {
    auto keying = start();
    ASSERT_TRUE(keying);
    const std::string rig = "Rig " + rigctld.address() + ": ";
    ASSERT_TRUE(eventually([&] { return keying->status() == rig + "ready"; }));
    rigctld.kill();
    keying->hold_ptt(true);
    // Accepts any error text after the rig's prefix, as only the two healthy states are ruled out.
    EXPECT_TRUE(eventually([&] {
        const std::string status = keying->status();
        return status.starts_with(rig) && !status.ends_with("ready") && !status.ends_with("PTT on");
    }));
    keying->hold_ptt(false);
    std::this_thread::sleep_for(2500ms);
    const std::vector<std::string> noted = all_notes();
    // The lost connection, then the refused reconnection for "T 0": each said once, however
    // often "T 0" is tried again.
    ASSERT_FALSE(noted.empty());
    // Only neighbours are compared: a repeated error would follow its equal.
    for (std::size_t i = 0; i < noted.size(); ++i) {
        EXPECT_EQ(noted[i].rfind(rig, 0), 0u) << noted[i];
        EXPECT_TRUE(i == 0 || noted[i] != noted[i - 1]) << noted[i];
    }
    EXPECT_LE(noted.size(), 2u);
    EXPECT_EQ(noted.back(), keying->status());
}

// Default settings name nothing to drive, so the result is a null pointer, which callers must
// check for.
TEST(StartKeying, SettingsWithoutPortOrRigStartNothing) {
    EXPECT_EQ(start_keying(OnAirSettings{}, nullptr, KeyingHooks{}), nullptr);
}

}  // namespace
}  // namespace clatterbox
