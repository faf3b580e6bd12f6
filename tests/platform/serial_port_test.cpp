// The serial port's modem lines through the real system calls: a pseudo-terminal stands in for the
// port and the modem-lines shim logs what its DTR and RTS do; unplugging is closing the
// pseudo-terminal's other side. On Linux CTest preloads the shim; under Wine the ports are
// pseudo-terminals behind COM names, made by tests/platform/wine_com_ports.py.
#include "platform/serial_port.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include "platform/error_text.h"
#else
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "unprivileged.h"
#endif

#include "test_env.h"

namespace clatterbox {
namespace {

namespace fs = std::filesystem;
using Events = std::vector<std::string>;

// A path of this machine as the test program reaches it: under Wine, through drive Z:.
fs::path host_path(const std::string& path) {
#ifdef _WIN32
    return fs::path("Z:" + path);
#else
    return fs::path(path);
#endif
}

// The shim's log lines about one tty from `start` on, without their times: "set 1 0" is DTR up,
// RTS down.
Events events_in_log(const fs::path& log, std::uintmax_t start, const std::string& tty) {
    std::ifstream in(log, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(start));
    Events found;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string time, event, dtr, rts, path;
        fields >> time >> event >> dtr >> rts >> path;
        if (path == tty) {
            found.push_back(event + " " + dtr + " " + rts);
        }
    }
    return found;
}

// A port to open by name(), seen in the shim's log from the moment the test took it.
class TestPort {
  public:
    TestPort() {
        const char* log = std::getenv("MODEM_LINES_LOG");
        if (log == nullptr) {
            ADD_FAILURE() << "MODEM_LINES_LOG is not set: run through ctest, which preloads "
                             "libmodem_lines.so";
            return;
        }
        log_ = host_path(log);
        std::error_code error;
        log_start_ = fs::exists(log_) ? fs::file_size(log_, error) : 0;
        make();
    }
    TestPort(const TestPort&) = delete;
    TestPort& operator=(const TestPort&) = delete;
    ~TestPort() { release(); }

    // What SerialPort::open is given.
    const std::string& name() const { return name_; }
    // The pseudo-terminal behind it, as the log names it.
    const std::string& tty() const { return tty_; }

    Events events() const { return events_in_log(log_, log_start_, tty_); }

    // The other side goes, as an adapter pulled out of its socket.
    void unplug();

  private:
    void make();
    void release();

    fs::path log_;
    std::uintmax_t log_start_ = 0;
    std::string name_;
    std::string tty_;
#ifndef _WIN32
    int master_ = -1;
#endif
};

#ifdef _WIN32
// Takes the next of the COM ports the emulator made: one program run has two of them.
void TestPort::make() {
    static std::size_t taken = 0;
    std::string ports =
        std::getenv("CLATTERBOX_TEST_PORTS") ? std::getenv("CLATTERBOX_TEST_PORTS") : "";
    std::istringstream list(ports);
    std::string entry;
    for (std::size_t i = 0; std::getline(list, entry, ','); ++i) {
        if (i == taken) {
            name_ = entry.substr(0, entry.find('='));
            tty_ = entry.substr(entry.find('=') + 1);
        }
    }
    if (name_.empty()) {
        ADD_FAILURE() << "no COM port left in CLATTERBOX_TEST_PORTS (\"" << ports
                      << "\"): run through ctest, whose emulator makes them";
    }
    ++taken;
}

void TestPort::release() {}

void TestPort::unplug() {
    const char* folder = std::getenv("CLATTERBOX_TEST_UNPLUG");
    ASSERT_NE(folder, nullptr);
    const fs::path request = host_path(folder) / name_;
    std::ofstream(request) << "unplug\n";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (fs::exists(request) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_FALSE(fs::exists(request)) << "the emulator did not unplug " << name_;
}
#else
void TestPort::make() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    char name[128] = {};
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0 ||
        ::ptsname_r(master_, name, sizeof name) != 0) {
        ADD_FAILURE() << "no pseudo-terminal";
        return;
    }
    name_ = name;
    tty_ = name;
}

void TestPort::release() {
    unplug();
}

void TestPort::unplug() {
    if (master_ >= 0) {
        ::close(master_);
        master_ = -1;
    }
}
#endif

// What each system's calls leave in the log. Windows has no request for both lines at once:
// DTR goes down before RTS.
#ifdef _WIN32
const Events BOTH_DROPPED_FROM_UP = {"set 0 1", "set 0 0"};
// Wine's text for the EIO of a hung-up tty.
const std::string UNPLUGGED = system_error_text(ERROR_NOT_READY);
#else
const Events BOTH_DROPPED_FROM_UP = {"set 0 0"};
const std::string UNPLUGGED = "Input/output error";
#endif

Events opened() {
    Events events = {"open 1 1"};
    events.insert(events.end(), BOTH_DROPPED_FROM_UP.begin(), BOTH_DROPPED_FROM_UP.end());
    return events;
}

Events operator+(Events head, const Events& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

std::optional<SerialPort> open_port(const std::string& name) {
    std::string error;
    auto port = SerialPort::open(name, error);
    EXPECT_TRUE(port.has_value()) << name << ": " << error;
    return port;
}

TEST(SerialPortTest, OpeningDropsBothLines) {
    TestPort line;
    auto port = open_port(line.name());
    ASSERT_TRUE(port.has_value());
    EXPECT_EQ(port->name(), line.name());
    EXPECT_FALSE(port->lost());
    // The system raises both on open; they go down before anything else happens (on Linux in one
    // request, so no line is ever up alone).
    EXPECT_EQ(line.events(), opened());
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
    TestPort line;
    auto port = open_port(line.name());
    ASSERT_TRUE(port.has_value());
    Events expected = opened();
    for (const Step& step : steps) {
        SCOPED_TRACE(std::string(modem_line_name(step.line)) + (step.on ? " on" : " off"));
        EXPECT_EQ(port->set(step.line, step.on), std::nullopt);
        const std::string after = std::string("set ") + step.lines_after;
        if (expected.back() != after) {
            expected.push_back(after);
        }
        EXPECT_EQ(line.events(), expected);
    }
    EXPECT_FALSE(port->lost());
}

TEST(SerialPortTest, DestructionDropsTheLinesAndCloses) {
    TestPort line;
    {
        auto port = open_port(line.name());
        ASSERT_TRUE(port.has_value());
        ASSERT_EQ(port->set(ModemLine::dtr, true), std::nullopt);
        ASSERT_EQ(port->set(ModemLine::rts, true), std::nullopt);
    }
    EXPECT_EQ(line.events(), (opened() + Events{"set 1 0", "set 1 1"} + BOTH_DROPPED_FROM_UP +
                              Events{"close 0 0"}));
}

TEST(SerialPortTest, AMovedPortKeepsItsLinesAndAnOverwrittenOneCloses) {
    TestPort first;
    TestPort second;
    auto a = open_port(first.name());
    auto b = open_port(second.name());
    ASSERT_TRUE(a.has_value() && b.has_value());
    ASSERT_EQ(a->set(ModemLine::dtr, true), std::nullopt);

    SerialPort moved(std::move(*a));
    a.reset();  // the moved-from port owns nothing: no change, no close
    EXPECT_EQ(first.events(), opened() + Events{"set 1 0"});
    EXPECT_EQ(moved.name(), first.name());
    EXPECT_EQ(moved.set(ModemLine::rts, true), std::nullopt);

    ASSERT_EQ(b->set(ModemLine::rts, true), std::nullopt);
    *b = std::move(moved);  // the port b held is let go of first, its lines dropped
    EXPECT_EQ(second.events(), (opened() + Events{"set 0 1", "set 0 0", "close 0 0"}));
    EXPECT_EQ(b->name(), first.name());
    EXPECT_EQ(b->set(ModemLine::dtr, false), std::nullopt);
    EXPECT_EQ(first.events(), (opened() + Events{"set 1 0", "set 1 1", "set 0 1"}));
}

TEST(SerialPortTest, UnpluggedMidUseIsLostForGood) {
    TestPort line;
    auto port = open_port(line.name());
    ASSERT_TRUE(port.has_value());
    ASSERT_EQ(port->set(ModemLine::dtr, true), std::nullopt);
    line.unplug();

    EXPECT_EQ(port->set(ModemLine::dtr, false), UNPLUGGED);
    EXPECT_TRUE(port->lost());
    const Events after_loss = line.events();
    EXPECT_EQ(after_loss, (opened() + Events{"set 1 0", "fail 1 0"}));
    // Later calls fail at once with the same text, without asking the port again.
    EXPECT_EQ(port->set(ModemLine::rts, true), UNPLUGGED);
    EXPECT_EQ(port->set(ModemLine::dtr, false), UNPLUGGED);
    EXPECT_EQ(line.events(), after_loss);

    // Going, it still tries to drop the lines (which fails), and closes.
    port.reset();
    const Events at_end = line.events();
    ASSERT_FALSE(at_end.empty());
    EXPECT_EQ(at_end.back().substr(0, 5), "close");
}

TEST(SerialPortTest, WhatIsNotAUsablePortGivesItsReason) {
    const fs::path folder = test::make_temp_folder("clatterbox-serial");
    std::ofstream(folder / "plain.txt") << "not a tty\n";
    struct Case {
        const char* what;
        std::string name;
        std::string error;
    };
#ifdef _WIN32
    const Case cases[] = {
        {"a port that is not there", "COM250", system_error_text(ERROR_FILE_NOT_FOUND)},
        {"the same in the device namespace", "\\\\.\\COM250",
         system_error_text(ERROR_FILE_NOT_FOUND)},
        {"a regular file", (folder / "plain.txt").string(), "not a serial port"},
        {"a device that is no port", "NUL", "not a serial port"},
        {"a folder", folder.string(), system_error_text(ERROR_ACCESS_DENIED)},
    };
#else
    const Case cases[] = {
        {"a missing path", (folder / "ttyUSB9").string(), "No such file or directory"},
        {"a regular file", (folder / "plain.txt").string(), "not a serial port"},
        {"a device that is no tty", "/dev/null", "not a serial port"},
        {"a tty without modem lines (a pseudo-terminal's own side)", "/dev/ptmx",
         "not a serial port"},
        {"a folder", folder.string(), "Is a directory"},
        {"an empty name", "", "No such file or directory"},
    };
#endif
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string error;
        EXPECT_FALSE(SerialPort::open(c.name, error).has_value());
        EXPECT_EQ(error, c.error);
    }
    fs::remove_all(folder);
}

#ifndef _WIN32
TEST(SerialPortTest, APortTheUserMayNotOpenSaysSo) {
    TestPort line;
    ASSERT_FALSE(line.name().empty());
    // Ports belong to root and the dialout group, read and write for both (0660), as udev makes
    // them.
    ASSERT_EQ(::chmod(line.name().c_str(), 0660), 0);
    const fs::path folder = test::make_temp_folder("clatterbox-serial");
    test::run_unprivileged(folder, [&] {
        std::string error;
        return !SerialPort::open(line.name(), error).has_value() && error == "Permission denied";
    });
    fs::remove_all(folder);
    EXPECT_EQ(line.events(), Events{});
}
#endif

}  // namespace
}  // namespace clatterbox
