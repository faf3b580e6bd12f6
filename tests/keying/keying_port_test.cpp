// The keying through the real serial port, down to the system call: a pseudo-terminal stands in
// for the port, the modem-lines shim (preloaded by CTest) logs each change of its DTR and RTS with
// its CLOCK_MONOTONIC time, and the edges are measured from that log. Unplugging is closing the
// pseudo-terminal's other side.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "keying/keying.h"
#include "keying/keying_fakes.h"
#include "platform/serial_port.h"

namespace clatterbox {
namespace {

using namespace test;
namespace fs = std::filesystem;

struct LogEvent {
    Clock::time_point at;  // steady_clock is CLOCK_MONOTONIC, as the shim's stamps
    std::string event;
    bool dtr = false;
    bool rts = false;
};

// Owns the master side of a pseudo-terminal, whose other side the keying opens by path. It is not
// copied, since two owners would close the same descriptor. A constructor cannot use ASSERT, so a
// failed setup is reported with ADD_FAILURE and leaves the path empty.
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
        // The log may already hold lines of earlier tests, and the system can hand out a freed
        // pseudo-terminal's name again, so the path alone would not tell them apart. Reading
        // starts from the size the log has now.
        log_start_ = fs::exists(log_) ? fs::file_size(log_, error) : 0;
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        char name[128] = {};
        // The other side cannot be opened until unlockpt has run, so the name is asked for last.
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
    void unplug() {
        if (master_ >= 0) {
            ::close(master_);
            // After an explicit unplug the destructor must not close the same number again, as it
            // may belong to another file by then.
            master_ = -1;
        }
    }
    std::vector<LogEvent> events() const {
        std::ifstream in(log_, std::ios::binary);
        in.seekg(static_cast<std::streamoff>(log_start_));
        std::vector<LogEvent> found;
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            long long ns = 0;
            std::string event, path;
            int dtr = 0, rts = 0;
            // A line such as "5000000 set 0 1 /dev/pts/3" gives an event at 5 ms with DTR off and
            // RTS on; lines of other ports are passed over.
            fields >> ns >> event >> dtr >> rts >> path;
            if (path == path_) {
                found.push_back(
                    {Clock::time_point(std::chrono::nanoseconds(ns)), event, dtr == 1, rts == 1});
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

class KeyingPortTest : public ::testing::Test {
  protected:
    std::unique_ptr<Keying> start(const std::string& path) {
        KeyingConfig config;
        config.port = path;
        config.key_line = ModemLine::dtr;
        config.ptt_line = ModemLine::rts;
        config.lead = 30ms;
        config.tail = 100ms;
        KeyingParts parts;
        // When the port does not open, parts.port stays null and parts.port_error holds the
        // reason; the Keying is built all the same and reports it.
        if (auto port = SerialPort::open(path, parts.port_error)) {
            parts.port = std::make_unique<PortLines<SerialPort>>(std::move(*port), config.key_line,
                                                                 config.ptt_line);
        }
        KeyingHooks hooks;
        hooks.note = [this](const std::string& line) {
            std::lock_guard<std::mutex> lock(notes_mutex);
            notes.push_back(line);
        };
        return std::make_unique<Keying>(std::move(config), script_source(handle), std::move(parts),
                                        std::move(hooks));
    }
    template <class F>
    void script(F&& f) {
        handle.with_lock([&](ScriptedKeyer& keyer) { f(keyer); });
    }
    std::vector<std::string> all_notes() {
        std::lock_guard<std::mutex> lock(notes_mutex);
        return notes;
    }

    ScriptHandle handle;
    std::mutex notes_mutex;
    std::vector<std::string> notes;
};

// The lines' changes after the port's opening ("open 1 1", "set 0 0"), as "set DTR RTS".
std::vector<std::string> changes(const std::vector<LogEvent>& events) {
    std::vector<std::string> out;
    for (std::size_t i = 2; i < events.size(); ++i) {
        out.push_back(events[i].event + " " + (events[i].dtr ? "1" : "0") + " " +
                      (events[i].rts ? "1" : "0"));
    }
    return out;
}

TEST_F(KeyingPortTest, LinesChangeAtTheHeardEdges) {
    Pty pty;
    // The start lies ahead to leave time for opening the port before the first change, PTT 30 ms
    // before the mark.
    const Clock::time_point first = Clock::now() + 100ms;
    script([&](ScriptedKeyer& k) {
        k.add_marks(first, {{60ms, 60ms}, {180ms, 60ms}, {60ms, 0ms}}, 30ms, 100ms);
        k.ptt_wanted = true;
    });
    std::vector<Clock::time_point> expected;
    script([&](ScriptedKeyer& k) {
        for (const auto& [at, state] : k.changes) {
            expected.push_back(at);
        }
    });
    auto keying = start(pty.path());
    std::this_thread::sleep_until(expected.back() + 50ms);
    // Destroying the keying closes the port, which puts the close line in the log before it is
    // read.
    keying.reset();

    const std::vector<LogEvent> events = pty.events();
    EXPECT_EQ(changes(events),
              (std::vector<std::string>{"set 0 1", "set 1 1", "set 0 1", "set 1 1", "set 0 1",
                                        "set 1 1", "set 0 1", "set 0 0", "close 0 0"}));
    // Counted from the first mark, the script changes at -30, 0, 60, 120, 300, 360, 420 and 520
    // ms. These eight, with the open, the first set and the close, make eleven events. The check
    // also keeps events[i + 2] below in range.
    ASSERT_EQ(events.size(), expected.size() + 3);
    std::vector<double> errors;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        errors.push_back(std::abs(ms_between(expected[i], events[i + 2].at)));
    }
    std::sort(errors.begin(), errors.end());
    // The median is held tight and the worst edge loosely, so one late wake-up does not fail the
    // test while a steady delay does.
    EXPECT_LT(errors[errors.size() / 2], 1.0);
    EXPECT_LT(errors.back(), 30.0);
}

TEST_F(KeyingPortTest, UnpluggedMidMarkIsLostWithOneNote) {
    Pty pty;
    const Clock::time_point first = Clock::now() + 50ms;
    script([&](ScriptedKeyer& k) {
        k.add_marks(first, {{100ms, 60ms}, {100ms, 0ms}}, 20ms, 100ms);
        k.ptt_wanted = true;
    });
    auto keying = start(pty.path());
    // Halfway through the first 100 ms mark both lines are on, hence the 1 1 in the failure's log
    // line. The later wait to 400 ms passes the script's end at 360 ms, so a second note from the
    // remaining changes would show up.
    std::this_thread::sleep_until(first + 50ms);
    pty.unplug();
    std::this_thread::sleep_until(first + 400ms);
    const std::string lost = "Key: " + pty.path() + " lost: Input/output error";
    EXPECT_EQ(keying->status(), lost);
    keying.reset();
    EXPECT_EQ(all_notes(), std::vector<std::string>{lost});
    const std::vector<std::string> seen = changes(pty.events());
    // Only the first three changes are fixed; what the log shows after the failure is left open.
    ASSERT_GE(seen.size(), 3u);
    EXPECT_EQ(seen[0], "set 0 1");
    EXPECT_EQ(seen[1], "set 1 1");
    EXPECT_EQ(seen[2], "fail 1 1");
}

TEST_F(KeyingPortTest, WayOutMidMarkDropsBothLines) {
    Pty pty;
    const Clock::time_point first = Clock::now() + 50ms;
    script([&](ScriptedKeyer& k) {
        k.add_marks(first, {{700ms, 0ms}}, 20ms, 100ms);
        k.ptt_wanted = true;
    });
    auto keying = start(pty.path());
    std::this_thread::sleep_until(first + 100ms);
    const Clock::time_point closing = Clock::now();
    keying.reset();
    const std::vector<LogEvent> events = pty.events();
    // The keying is destroyed 100 ms into a 700 ms mark. The key has to drop before PTT, so "set 0
    // 1" comes before "set 0 0", and the 100 ms tail is not waited for: the port is closed within
    // 10 ms.
    EXPECT_EQ(changes(events),
              (std::vector<std::string>{"set 0 1", "set 1 1", "set 0 1", "set 0 0", "close 0 0"}));
    ASSERT_FALSE(events.empty());
    EXPECT_LT(ms_between(closing, events.back().at), 10.0);
}

TEST_F(KeyingPortTest, PortThatCannotBeOpenedSaysWhy) {
    const std::string missing = "/dev/clatterbox-no-such-port";
    auto keying = start(missing);
    const std::string text = "Key: " + missing + " cannot be opened: No such file or directory";
    // The reason can be read as the status while the keying lives, and it is noted exactly once,
    // with nothing added when the keying is destroyed.
    EXPECT_EQ(keying->status(), text);
    keying.reset();
    EXPECT_EQ(all_notes(), std::vector<std::string>{text});
}

}  // namespace
}  // namespace clatterbox
