// The window listening for a logger: real datagrams over the loopback interface to an App in the
// headless frame harness. The requests take effect on the window thread, in the frame after they
// came, as typed text, Escape and the controls do; the Keyer is keyed by hand.
#include "listen/listening.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "keyer/keyer_probe.h"
#include "keyer/morse.h"
#include "keyer/notice.h"
#include "net/udp_client.h"
#include "net/udp_socket.h"
#include "ui/harness.h"
#include "ui/panel_checks.h"

namespace clatterbox {
namespace {

using namespace std::chrono_literals;
using testing::FrameHarness;

const std::string ESC(1, '\x1b');

bool eventually(const std::function<bool()>& done) {
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > give_up) {
            return false;
        }
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

struct WindowListening : ::testing::Test {
    FrameHarness h;
    std::ostringstream err;
    std::atomic<int> wakes{0};
    test::UdpClient client;
    std::uint16_t port = 0;

    void SetUp() override {
        ASSERT_TRUE(client);
        net::BindResult server = net::bind_udp({"127.0.0.1", 0});
        ASSERT_TRUE(server.socket) << server.error;
        port = server.socket->port();
        h.app().listening = std::make_unique<Listening>(
            std::move(server.socket), net::ListenAddress{"127.0.0.1", 0}, h.app().keyer,
            h.app().settings, [this] { ++wakes; }, err);
        h.run_frame();
        h.run_frame();
    }
    void TearDown() override { h.app().listening.reset(); }

    // Sends `bytes` and waits until the window was woken for it.
    void send(const std::string& bytes) {
        const int before = wakes.load();
        ASSERT_TRUE(client.send(port, bytes));
        ASSERT_TRUE(eventually([&] { return wakes.load() > before; })) << "no wake-up";
    }
    std::optional<std::string> reply(std::chrono::milliseconds wait) {
        return client.receive(wait);
    }
    std::size_t waiting() { return h.keyer_view().queued_total; }
};

TEST_F(WindowListening, TheTopRowShowsWhereItListens) {
    const auto status = h.find_text("Nosound(headlesstest)");
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->text.ends_with("Nosound(headlesstest)\u00B7Listeningon127.0.0.1:" +
                                       std::to_string(port)))
        << status->text;
}

TEST(WindowNotListening, TheTopRowKeepsItsSoundText) {
    FrameHarness h;
    h.run_frame();
    h.run_frame();
    const auto status = h.find_text("Nosound(headlesstest)");
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->text.ends_with("Nosound(headlesstest)")) << status->text;
}

TEST_F(WindowListening, TextIsQueuedInTheNextFrameWithTheNoticeOfTypedText) {
    send("cq# de\xff test");
    EXPECT_EQ(waiting(), 0u) << "requests wait for the window thread";
    h.run_frame();
    EXPECT_EQ(waiting(), std::string("CQ DE TEST").size());
    h.run_frame();
    ASSERT_TRUE(h.app().notice);
    EXPECT_EQ(h.app().notice->text, dropped_notice(2));
    EXPECT_TRUE(h.has_text("2characters")) << "the notice, cut at the window's edge";
    h.render_keyer_seconds(10);
    h.run_frame();
    EXPECT_EQ(h.keyer_view().tape_tail.size(), std::string("CQ DE TEST").size());
    EXPECT_TRUE(h.has_text("TEST"));
}

struct SettingCase {
    const char* name;
    std::string datagram;
    std::string drawn;  // what the top row shows after it (spaces left out)
    void (*expect)(Settings&);
};

class WindowSettingRequests : public WindowListening,
                              public ::testing::WithParamInterface<SettingCase> {};

// As if the control moved: the control shows it, the Keyer has it, the file holds it.
TEST_P(WindowSettingRequests, MoveTheControlAndAreSaved) {
    const SettingCase& c = GetParam();
    Settings expected = h.app().settings;
    c.expect(expected);
    send(c.datagram);
    h.run_frame();
    h.run_frame();
    EXPECT_EQ(h.app().settings, expected);
    const auto file = h.read_settings_file();
    ASSERT_TRUE(file) << "saved like a slider change";
    EXPECT_EQ(*file, settings_text(expected));
    const KeyerParams params =
        h.app().keyer.with_lock([](Keyer& k) { return KeyerProbe::params(k); });
    EXPECT_EQ(params.wpm, expected.wpm);
    EXPECT_EQ(params.tone_hz, expected.tone_hz);
    EXPECT_EQ(params.sound, expected.sound);
    if (!c.drawn.empty()) {
        EXPECT_TRUE(h.has_text(c.drawn)) << c.drawn;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, WindowSettingRequests,
    ::testing::Values(SettingCase{"Speed", ESC + "235", "35wpm", [](Settings& s) { s.wpm = 35; }},
                      SettingCase{"Tone", ESC + "3800", "800Hz",
                                  [](Settings& s) { s.tone_hz = 800; }},
                      SettingCase{"ToneZero", ESC + "30", "", [](Settings& s) { s.sound = false; }},
                      SettingCase{"Volume", ESC + "g20", "", [](Settings& s) { s.volume = 0.2f; }}),
    [](const ::testing::TestParamInfo<SettingCase>& info) { return info.param.name; });

TEST_F(WindowListening, ResetGoesBackToTheSettingsTheWindowStartedWith) {
    const Settings started = h.app().settings;
    send(ESC + "245");
    h.run_frame();
    EXPECT_EQ(h.app().settings.wpm, 45);
    send(ESC + "0");
    h.run_frame();
    EXPECT_EQ(h.app().settings, started);
}

// The receiving thread sends a reply as soon as it is due: no frame needs to come for it.
TEST_F(WindowListening, ReplyComesWhenTheMessageHasBeenKeyedWithoutAFrame) {
    send("eee^");
    h.run_frame();
    h.render_keyer(100);
    EXPECT_FALSE(reply(50ms)) << "replied while keying";
    h.render_keyer_seconds(2);
    EXPECT_EQ(reply(500ms), std::optional<std::string>("eee\r\n"))
        << "no reply after the message was keyed";
    EXPECT_FALSE(reply(50ms)) << "one reply only";
}

// The abort request, Escape and the Stop button cut a message off, whether a character was being
// keyed or the sending was paused before any: its reply is "break", sent without waiting for
// another frame.
TEST_F(WindowListening, AbortEscapeAndStopAnswerTheReplyWithBreak) {
    enum class Way { abort, escape, stop_button };
    for (const Way way : {Way::abort, Way::escape, Way::stop_button}) {
        for (const bool paused : {false, true}) {
            const std::string what = std::string(way == Way::abort    ? "abort"
                                                 : way == Way::escape ? "Escape"
                                                                      : "Stop") +
                                     (paused ? " while paused" : " while keying");
            if (paused) {
                h.app().keyer.with_lock([](Keyer& k) { k.toggle_pause(); });
            }
            send("paris paris^");
            h.run_frame();
            h.render_keyer(100);
            switch (way) {
                case Way::abort:
                    send(ESC + "4");
                    h.run_frame();
                    break;
                case Way::escape:
                    h.run_frame({testing::escape_key()});
                    break;
                case Way::stop_button:
                    h.run_frame();
                    ASSERT_TRUE(testing::click_exact(h, "Stop")) << what;
                    break;
            }
            EXPECT_EQ(h.keyer_view().queued.size(), 0u) << what;
            EXPECT_EQ(reply(1s), std::optional<std::string>("break\r\n")) << what;
            h.render_keyer_seconds(2);
            h.run_frame();
            EXPECT_FALSE(reply(100ms)) << what << ": one reply only";
            if (paused) {
                h.app().keyer.with_lock([](Keyer& k) { k.toggle_pause(); });
            }
        }
    }
}

TEST_F(WindowListening, ExitIsIgnoredAndNotedOnce) {
    send(ESC + "5");
    h.run_frame();
    send(ESC + "5");
    h.run_frame();
    send("e");
    h.run_frame();
    EXPECT_EQ(waiting(), 1u) << "still listening";
    EXPECT_EQ(err.str(),
              "clatterbox: the exit request (<ESC>5) is ignored: the window is closed by its "
              "user\n");
}

// Datagrams that come faster than frames wait in a bounded inbox; the rest are dropped and
// noted, and the next frame carries out no more than the inbox held.
TEST_F(WindowListening, AFloodWithoutFramesIsBoundedAndNoted) {
    // Longer and longer stretches of datagrams without a frame, until the frame after one says
    // the inbox overflowed (however slowly the receiving thread runs).
    const std::string note = "clatterbox: datagrams came faster than they could be keyed: ";
    std::size_t sent = 0;
    std::size_t before = 0;
    for (int burst = 500; err.str().find(note) == std::string::npos && burst < 100000; burst *= 2) {
        before = waiting();
        sent = 0;
        for (int i = 0; i < burst; ++i) {
            sent += client.send(port, "e") ? 1 : 0;
        }
        std::this_thread::sleep_for(100ms);
        h.run_frame();
    }
    const auto at = err.str().find(note);
    ASSERT_NE(at, std::string::npos) << err.str();
    const std::size_t dropped = std::stoul(err.str().substr(at + note.size()));
    EXPECT_GT(dropped, 0u);
    EXPECT_LE(waiting() - before, INBOX_LIMIT);
    EXPECT_LE(waiting() - before + dropped, sent);
    // What the system still held of the flood comes in the next frames.
    while (waiting() != before) {
        before = waiting();
        std::this_thread::sleep_for(50ms);
        h.run_frame();
    }
    send("t");
    h.run_frame();
    EXPECT_EQ(h.keyer_view().queued.back(), U'T') << "still listening";
}

// The settings file's "listen" goes back into the file with every save, and a file without it
// keeps the six settings' text.
TEST(ListenSetting, SavesKeepItAndAddNothingWithoutIt) {
    for (const std::optional<std::string>& listen :
         {std::optional<std::string>{}, std::optional<std::string>{"127.0.0.1:7000"}}) {
        FrameHarness h({.settings_file = settings_text(Settings{}, listen)});
        EXPECT_EQ(h.app().settings_file.listen, listen);
        h.app().settings.wpm = 25;
        h.run_frame();
        Settings expected;
        expected.wpm = 25;
        EXPECT_EQ(*h.read_settings_file(), settings_text(expected, listen));
    }
}

}  // namespace
}  // namespace clatterbox
