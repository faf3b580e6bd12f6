// The serial port's modem lines through the real system calls: a pseudo-terminal stands in for the
// port and the modem-lines shim (preloaded by CTest) logs what its DTR and RTS do; unplugging is
// closing the pseudo-terminal's other side.
#include "platform/serial_port.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "test_env.h"
#include "unprivileged.h"

namespace clatterbox {
namespace {

namespace fs = std::filesystem;

// A pseudo-terminal whose other side the test holds, and the shim's log lines about it from the
// moment it was made, without their times: "set 1 0" is DTR up, RTS down.
class Pty {
  public:
    Pty() {
        const char* log = std::getenv("MODEM_LINES_LOG");
        if (log == nullptr) {
            ADD_FAILURE() << "MODEM_LINES_LOG is not set: run through ctest, which preloads "
                             "libmodem_lines.so";
            return;
        }
        log_ = log;
        std::error_code error;
        log_start_ = fs::exists(log_) ? fs::file_size(log_, error) : 0;
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        char name[128] = {};
        if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0 ||
            ::ptsname_r(master_, name, sizeof name) != 0) {
            ADD_FAILURE() << "no pseudo-terminal";
            return;
        }
        path_ = name;
    }
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;
    ~Pty() { unplug(); }

    const std::string& path() const { return path_; }

    // The other side goes, as an adapter pulled out of its socket.
    void unplug() {
        if (master_ >= 0) {
            ::close(master_);
            master_ = -1;
        }
    }

    std::vector<std::string> events() const {
        std::ifstream in(log_, std::ios::binary);
        in.seekg(static_cast<std::streamoff>(log_start_));
        std::vector<std::string> found;
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string time, event, dtr, rts, path;
            fields >> time >> event >> dtr >> rts >> path;
            if (path == path_) {
                found.push_back(event + " " + dtr + " " + rts);
            }
        }
        return found;
    }

  private:
    fs::path log_;
    std::uintmax_t log_start_ = 0;
    int master_ = -1;
    std::string path_;
};

using Events = std::vector<std::string>;

std::optional<SerialPort> open_port(const std::string& path) {
    std::string error;
    auto port = SerialPort::open(path, error);
    EXPECT_TRUE(port.has_value()) << path << ": " << error;
    return port;
}

TEST(SerialPortTest, OpeningDropsBothLinesAtOnce) {
    Pty pty;
    auto port = open_port(pty.path());
    ASSERT_TRUE(port.has_value());
    EXPECT_EQ(port->name(), pty.path());
    EXPECT_FALSE(port->lost());
    // The kernel raises both on open; one request takes both down, no line ever up alone.
    EXPECT_EQ(pty.events(), (Events{"open 1 1", "set 0 0"}));
}

TEST(SerialPortTest, SetMovesOneLineAndLeavesTheOther) {
    struct Step {
        ModemLine line;
        bool on;
        const char* lines_after;  // "DTR RTS"
    };
    const Step steps[] = {
        {ModemLine::dtr, true, "1 0"},   // key down alone
        {ModemLine::rts, true, "1 1"},   // PTT joins it
        {ModemLine::dtr, false, "0 1"},  // key up, PTT stays
        {ModemLine::rts, true, "0 1"},   // raising a raised line changes nothing
        {ModemLine::rts, false, "0 0"},  // PTT off
        {ModemLine::rts, true, "0 1"},   // PTT alone
        {ModemLine::dtr, false, "0 1"},  // dropping a dropped line changes nothing
    };
    Pty pty;
    auto port = open_port(pty.path());
    ASSERT_TRUE(port.has_value());
    Events expected = {"open 1 1", "set 0 0"};
    for (const Step& step : steps) {
        SCOPED_TRACE(std::string(modem_line_name(step.line)) + (step.on ? " on" : " off"));
        EXPECT_EQ(port->set(step.line, step.on), std::nullopt);
        const std::string after = std::string("set ") + step.lines_after;
        if (expected.back() != after) {
            expected.push_back(after);
        }
        EXPECT_EQ(pty.events(), expected);
    }
    EXPECT_FALSE(port->lost());
}

TEST(SerialPortTest, DestructionDropsTheLinesAndCloses) {
    Pty pty;
    {
        auto port = open_port(pty.path());
        ASSERT_TRUE(port.has_value());
        ASSERT_EQ(port->set(ModemLine::dtr, true), std::nullopt);
        ASSERT_EQ(port->set(ModemLine::rts, true), std::nullopt);
    }
    // Dropped by the destructor, and HUPCL is set, so the kernel would have dropped them too.
    EXPECT_EQ(pty.events(),
              (Events{"open 1 1", "set 0 0", "set 1 0", "set 1 1", "set 0 0", "close 0 0"}));
}

TEST(SerialPortTest, AMovedPortKeepsItsLinesAndAnOverwrittenOneCloses) {
    Pty first;
    Pty second;
    auto a = open_port(first.path());
    auto b = open_port(second.path());
    ASSERT_TRUE(a.has_value() && b.has_value());
    ASSERT_EQ(a->set(ModemLine::dtr, true), std::nullopt);

    SerialPort moved(std::move(*a));
    a.reset();  // the moved-from port owns nothing: no change, no close
    EXPECT_EQ(first.events(), (Events{"open 1 1", "set 0 0", "set 1 0"}));
    EXPECT_EQ(moved.name(), first.path());
    EXPECT_EQ(moved.set(ModemLine::rts, true), std::nullopt);

    ASSERT_EQ(b->set(ModemLine::rts, true), std::nullopt);
    *b = std::move(moved);  // the second port is let go of first, its lines dropped
    EXPECT_EQ(second.events(), (Events{"open 1 1", "set 0 0", "set 0 1", "set 0 0", "close 0 0"}));
    EXPECT_EQ(b->name(), first.path());
    EXPECT_EQ(b->set(ModemLine::dtr, false), std::nullopt);
    EXPECT_EQ(first.events(), (Events{"open 1 1", "set 0 0", "set 1 0", "set 1 1", "set 0 1"}));
}

TEST(SerialPortTest, UnpluggedMidUseIsLostForGood) {
    Pty pty;
    auto port = open_port(pty.path());
    ASSERT_TRUE(port.has_value());
    ASSERT_EQ(port->set(ModemLine::dtr, true), std::nullopt);
    pty.unplug();

    EXPECT_EQ(port->set(ModemLine::dtr, false), "Input/output error");
    EXPECT_TRUE(port->lost());
    const Events after_loss = pty.events();
    EXPECT_EQ(after_loss, (Events{"open 1 1", "set 0 0", "set 1 0", "fail 1 0"}));
    // Later calls fail at once with the same text, without asking the port again.
    EXPECT_EQ(port->set(ModemLine::rts, true), "Input/output error");
    EXPECT_EQ(port->set(ModemLine::dtr, false), "Input/output error");
    EXPECT_EQ(pty.events(), after_loss);

    // Going, it still tries to drop the lines (which fails), and closes.
    port.reset();
    const Events at_end = pty.events();
    ASSERT_FALSE(at_end.empty());
    EXPECT_EQ(at_end.back().substr(0, 5), "close");
}

TEST(SerialPortTest, WhatIsNotAUsablePortGivesItsReason) {
    const fs::path folder = test::make_temp_folder("clatterbox-serial");
    std::ofstream(folder / "plain.txt") << "not a tty\n";
    struct Case {
        const char* what;
        std::string path;
        const char* error;
    };
    const Case cases[] = {
        {"a missing path", (folder / "ttyUSB9").string(), "No such file or directory"},
        {"a regular file", (folder / "plain.txt").string(), "not a serial port"},
        {"a device that is no tty", "/dev/null", "not a serial port"},
        {"a folder", folder.string(), "Is a directory"},
        {"an empty name", "", "No such file or directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string error;
        EXPECT_FALSE(SerialPort::open(c.path, error).has_value());
        EXPECT_EQ(error, c.error);
    }
    fs::remove_all(folder);
}

TEST(SerialPortTest, APortTheUserMayNotOpenSaysSo) {
    Pty pty;
    ASSERT_FALSE(pty.path().empty());
    // Ports belong to root and the dialout group, read and write for both (0660), as udev makes
    // them.
    ASSERT_EQ(::chmod(pty.path().c_str(), 0660), 0);
    const fs::path folder = test::make_temp_folder("clatterbox-serial");
    test::run_unprivileged(folder, [&] {
        std::string error;
        return !SerialPort::open(pty.path(), error).has_value() && error == "Permission denied";
    });
    fs::remove_all(folder);
    EXPECT_EQ(pty.events(), Events{});
}

}  // namespace
}  // namespace clatterbox
