// The rigctld client against Debian's real rigctld (libhamlib-utils) with its dummy rig, started
// by the test on a free port: with the dummy's PTT (-P RIG) it switches and answers RPRT 0, and
// rigctld itself reads the new state back; without it, PTT is refused with Hamlib's error.
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "net/rigctl.h"

extern char** environ;

namespace clatterbox::net {
namespace {

using namespace std::chrono_literals;

constexpr auto SETTLE = 100ms;

// A port that was free a moment ago (bound to port 0, then closed).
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

bool rigctld_installed() {
    return ::access("/usr/bin/rigctld", X_OK) == 0;
}

// rigctld's own reading of the dummy rig's PTT ("t"), over a connection of its own: "1" or "0".
std::string ptt_as_rigctld_reads_it(const RigAddress& address) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(address.port);
    where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string got;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) == 0 &&
        ::send(fd, "t\n", 2, MSG_NOSIGNAL) == 2) {
        char c = 0;
        while (::recv(fd, &c, 1, 0) == 1 && c != '\n') {
            got += c;
        }
    }
    ::close(fd);
    return got;
}

// rigctld on 127.0.0.1 with the dummy rig, ended with SIGTERM when the object goes.
class Rigctld {
  public:
    explicit Rigctld(bool with_ptt) {
        // Another program may take the free port before rigctld does: then it exits, and another
        // port is tried.
        for (int attempt = 0; attempt < 5 && pid_ == -1; ++attempt) {
            port_ = free_port();
            const std::string port = std::to_string(port_);
            std::vector<std::string> args = {"rigctld", "-m", "1", "-T", "127.0.0.1", "-t", port};
            if (with_ptt) {
                args.insert(args.begin() + 3, {"-P", "RIG"});
            }
            std::vector<char*> argv;
            for (std::string& a : args) {
                argv.push_back(a.data());
            }
            argv.push_back(nullptr);
            pid_t pid = -1;
            if (::posix_spawn(&pid, "/usr/bin/rigctld", nullptr, nullptr, argv.data(), environ) !=
                0) {
                return;
            }
            if (wait_until_ready(pid)) {
                pid_ = pid;
            } else {
                stop(pid);
            }
        }
    }
    ~Rigctld() {
        if (pid_ != -1) {
            stop(pid_);
        }
    }
    Rigctld(const Rigctld&) = delete;
    Rigctld& operator=(const Rigctld&) = delete;

    bool running() const { return pid_ != -1; }
    RigAddress address() const { return RigAddress{"127.0.0.1", port_}; }

  private:
    // Ready once it answers a command (within 10 s: the machine may be busy); false when it
    // exited first. A connection accepted is not enough (rigctld 4.5 was seen to refuse the next
    // one, right after), and a connection made at once after one that closed is now and then
    // reset or closed by it: SETTLE lets it finish with the one that asked.
    bool wait_until_ready(pid_t pid) const {
        for (int i = 0; i < 200; ++i) {
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                return false;
            }
            if (!ptt_as_rigctld_reads_it(address()).empty()) {
                std::this_thread::sleep_for(SETTLE);
                return true;
            }
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }
    static void stop(pid_t pid) {
        ::kill(pid, SIGTERM);
        int status = 0;
        while (::waitpid(pid, &status, 0) == -1 && errno == EINTR) {
        }
    }

    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
};

TEST(Rigctld, SwitchesTheDummyRigsPtt) {
    ASSERT_TRUE(rigctld_installed()) << "rigctld is missing (Debian package libhamlib-utils)";
    Rigctld rigctld(true);
    ASSERT_TRUE(rigctld.running()) << "rigctld did not start";
    std::string error;
    std::optional<RigctlClient> client = RigctlClient::connect(rigctld.address(), 2s, error);
    ASSERT_TRUE(client) << error;
    EXPECT_EQ(client->set_ptt(true, 2s), std::nullopt);
    EXPECT_EQ(ptt_as_rigctld_reads_it(rigctld.address()), "1");
    EXPECT_EQ(client->set_ptt(false, 2s), std::nullopt);
    EXPECT_EQ(ptt_as_rigctld_reads_it(rigctld.address()), "0");
    EXPECT_TRUE(client->connected());
}

TEST(Rigctld, WithoutAPttTypeRefusesWithHamlibsError) {
    ASSERT_TRUE(rigctld_installed()) << "rigctld is missing (Debian package libhamlib-utils)";
    Rigctld rigctld(false);
    ASSERT_TRUE(rigctld.running()) << "rigctld did not start";
    std::string error;
    std::optional<RigctlClient> client = RigctlClient::connect(rigctld.address(), 2s, error);
    ASSERT_TRUE(client) << error;
    EXPECT_EQ(client->set_ptt(true, 2s), "RPRT -1");
    // A refusal keeps the connection: the next command is answered on it.
    EXPECT_TRUE(client->connected());
    EXPECT_EQ(client->set_ptt(false, 2s), "RPRT -1");
}

TEST(Rigctld, GoneMidRunIsAConnectionLost) {
    ASSERT_TRUE(rigctld_installed()) << "rigctld is missing (Debian package libhamlib-utils)";
    std::optional<RigctlClient> client;
    {
        Rigctld rigctld(true);
        ASSERT_TRUE(rigctld.running()) << "rigctld did not start";
        std::string error;
        client = RigctlClient::connect(rigctld.address(), 2s, error);
        ASSERT_TRUE(client) << error;
        EXPECT_EQ(client->set_ptt(true, 2s), std::nullopt);
    }
    EXPECT_EQ(client->set_ptt(false, 2s), "connection lost");
    EXPECT_FALSE(client->connected());
}

}  // namespace
}  // namespace clatterbox::net
