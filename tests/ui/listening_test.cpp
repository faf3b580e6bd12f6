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
    send("cq~ de\xff test");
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

TEST_F(WindowListening, ReplyComesWhenTheMessageHasBeenKeyed) {
    send("eee^");
    h.run_frame();
    h.render_keyer(100);
    h.run_frame();
    EXPECT_FALSE(reply(50ms)) << "replied while keying";
    h.render_keyer_seconds(2);
    const FrameRequest request = h.run_frame();
    const auto got = reply(500ms);
    ASSERT_TRUE(got) << "no reply after the message was keyed";
    EXPECT_EQ(*got, "eee\r\n");
    EXPECT_FALSE(reply(50ms)) << "one reply only";
    (void)request;
}

// Frames come while a reply waits, so that the one after the message's end sends it; not while
// paused, when nothing moves.
TEST_F(WindowListening, FramesKeepComingWhileAReplyWaitsUnlessPaused) {
    send("e^");
    FrameRequest request = h.run_frame();
    ASSERT_TRUE(request.next_frame_in);
    EXPECT_LE(*request.next_frame_in, SENDING_REDRAW_DELAY);
    h.app().keyer.with_lock([](Keyer& k) { k.toggle_pause(); });
    h.run_frame();
    request = h.run_frame();
    EXPECT_FALSE(request.next_frame_in);
}

TEST_F(WindowListening, AbortAndEscapeStopTheSendingAndAnswerItsReplyWithBreak) {
    for (const bool by_request : {true, false}) {
        send("paris paris^");
        h.run_frame();
        h.render_keyer(100);
        if (by_request) {
            send(ESC + "4");
            h.run_frame();
        } else {
            h.run_frame({testing::escape_key()});
        }
        EXPECT_EQ(h.keyer_view().queued.size(), 0u);
        h.render_keyer_seconds(2);
        h.run_frame();
        EXPECT_EQ(reply(1s), std::optional<std::string>("break\r\n"))
            << (by_request ? "abort" : "Escape");
        EXPECT_FALSE(reply(100ms)) << (by_request ? "abort" : "Escape") << ": one reply only";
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
    std::size_t sent = 0;
    const bool dropped = eventually([&] {
        for (int i = 0; i < 500; ++i) {
            sent += client.send(port, "e") ? 1 : 0;
        }
        return h.app().listening->dropped() > 0;
    });
    ASSERT_TRUE(dropped) << sent << " datagrams sent";
    h.run_frame();
    EXPECT_LE(waiting(), INBOX_LIMIT);
    EXPECT_LE(waiting() + h.app().listening->dropped(), sent);
    EXPECT_NE(err.str().find("clatterbox: datagrams came faster than they could be keyed: "),
              std::string::npos)
        << err.str();
    // What the system still held of the flood comes in the next frames.
    std::size_t before = 0;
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
        EXPECT_EQ(h.app().listen_setting, listen);
        h.app().settings.wpm = 25;
        h.run_frame();
        Settings expected;
        expected.wpm = 25;
        EXPECT_EQ(*h.read_settings_file(), settings_text(expected, listen));
    }
}

}  // namespace
}  // namespace clatterbox
