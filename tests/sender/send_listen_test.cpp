// clatterbox-send --listen on the silent clock, with real datagrams over the loopback interface:
// what is keyed, the requests that change it, the replies and when they come, and bad input.
#include "sender/send_listen.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "audio/sound.h"
#include "keyer/keyer_probe.h"
#include "keyer/morse.h"
#include "keyer/notice.h"
#include "net/cwdaemon.h"
#include "net/udp_client.h"
#include "sender/send.h"
#include "settings/settings_rules.h"
#include "test_env.h"

namespace clatterbox {
namespace {

using namespace std::chrono_literals;

const std::string ESC(1, '\x1b');

// Waits up to 10 s for `done`; the silent clock keys in real time.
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

// A listening loop on its own thread, keying on the silent clock, and a client socket.
struct Listening : ::testing::Test {
    Settings start;
    KeyerHandle keyer = start_silent_clock([] {}).keyer;
    net::BindResult server = net::bind_udp({"127.0.0.1", 0});
    test::UdpClient client;
    SendInterrupt interrupt;
    std::ostringstream err;
    int status = -1;
    std::thread loop;

    void SetUp() override {
        ASSERT_TRUE(server.socket) << server.error;
        ASSERT_TRUE(client);
        start.wpm = 40;
        start.effective_wpm = 40;
        loop = std::thread(
            [this] { status = listen_loop(keyer, *server.socket, start, err, interrupt); });
    }
    void TearDown() override {
        if (loop.joinable()) {
            interrupt.request(15);
            loop.join();
        }
    }
    // Stops the loop with SIGINT and returns its status; `err` may be read after.
    int stop() {
        interrupt.request(2);
        loop.join();
        return status;
    }
    void send(const std::string& bytes) { ASSERT_TRUE(client.send(server.socket->port(), bytes)); }
    std::optional<std::string> reply(std::chrono::milliseconds wait) {
        return client.receive(wait);
    }
    KeyerView view() {
        return keyer.with_lock([](Keyer& k) noexcept { return k.view(0); });
    }
    KeyerParams params() {
        return keyer.with_lock([](Keyer& k) noexcept { return KeyerProbe::params(k); });
    }
    bool busy() {
        return keyer.with_lock([](Keyer& k) noexcept { return k.is_busy(); });
    }
    std::u32string tape() {
        const KeyerView v = view();
        return {v.tape_tail.begin(), v.tape_tail.end()};
    }
};

std::u32string keyed(std::string_view text) {
    const PreparedText p = prepare_text(text, std::nullopt);
    return {p.chars.begin(), p.chars.end()};
}

TEST_F(Listening, TextIsKeyedInTheOrderItCame) {
    send(ESC + "70");  // weighting 0 is the engine's own timing: nothing to note
    send("cq de");
    send(" ab1\r\n");
    EXPECT_TRUE(eventually([&] { return tape() == keyed("cq de ab1"); }))
        << "tape holds " << tape().size() << " characters";
    EXPECT_EQ(params().wpm, 40);
    EXPECT_EQ(stop(), 130);
    EXPECT_EQ(err.str(), "");
}

TEST_F(Listening, LeftOutCharactersAreNoted) {
    send("e#e");
    EXPECT_TRUE(eventually([&] { return tape() == keyed("ee"); }));
    stop();
    EXPECT_EQ(err.str(), dropped_notice(1) + "\n");
}

TEST_F(Listening, RequestsChangeTheSendingWithinClatterboxsRanges) {
    struct Row {
        std::string request;
        KeyerParams expected;
    };
    // Each row starts from the one before.
    const Row rows[] = {
        {ESC + "230", {.wpm = 30, .effective_wpm = 30}},
        {ESC + "260", {.wpm = 50, .effective_wpm = 50}},  // cwdaemon's 60 is above our 50
        {ESC + "24", {.wpm = 5, .effective_wpm = 5}},
        {ESC + "3800", {.wpm = 5, .effective_wpm = 5, .tone_hz = 800}},
        {ESC + "34000", {.wpm = 5, .effective_wpm = 5, .tone_hz = 1200}},
        {ESC + "3100", {.wpm = 5, .effective_wpm = 5, .tone_hz = 300}},
        {ESC + "30", {.wpm = 5, .effective_wpm = 5, .tone_hz = 300, .sound = false}},
        {ESC + "3655", {.wpm = 5, .effective_wpm = 5, .tone_hz = 660}},
        {ESC + "g25", {.wpm = 5, .effective_wpm = 5, .tone_hz = 660, .volume = 0.25f}},
        {ESC + "g100", {.wpm = 5, .effective_wpm = 5, .tone_hz = 660, .volume = 1}},
        {ESC + "7-20",
         {.wpm = 5, .effective_wpm = 5, .tone_hz = 660, .volume = 1, .weighting = -20}},
        // A tone request keeps the weighting.
        {ESC + "3700",
         {.wpm = 5, .effective_wpm = 5, .tone_hz = 700, .volume = 1, .weighting = -20}},
        {ESC + "0", {.wpm = 40, .effective_wpm = 40}},  // back to the start
    };
    for (const Row& r : rows) {
        send(r.request);
        EXPECT_TRUE(eventually([&] { return params() == r.expected; }))
            << "after ESC " << r.request.substr(1) << ": wpm " << params().wpm << ", tone "
            << params().tone_hz << ", volume " << params().volume;
    }
}

TEST_F(Listening, NewSpeedKeysTheNextCharacters) {
    send(ESC + "25");
    ASSERT_TRUE(eventually([&] { return params().wpm == 5; }));
    send("t");
    // T's dash at 5 wpm: 3.6 / 5 s at the silent clock's 8000 Hz.
    ASSERT_TRUE(eventually([&] {
        return keyer.with_lock([](Keyer& k) noexcept {
            return k.current() && k.current()->ch == U'T' && !KeyerProbe::elements(k).empty();
        });
    }));
    const std::uint64_t dash =
        keyer.with_lock([](Keyer& k) noexcept { return KeyerProbe::elements(k).front().samples; });
    EXPECT_EQ(dash, 5760u);
}

TEST_F(Listening, AbortEmptiesTheQueueAndEndsTheCharacter) {
    send(ESC + "25");
    send("paris paris paris");
    ASSERT_TRUE(eventually([&] { return view().current.has_value(); }));
    send(ESC + "4");
    EXPECT_TRUE(eventually([&] { return !busy(); }));
    EXPECT_EQ(view().queued_total, 0u);
    EXPECT_LT(tape().size(), keyed("paris paris paris").size());
    // The listening goes on.
    send(ESC + "230");
    send("e");
    EXPECT_TRUE(eventually([&] { return tape().back() == U'E' && params().wpm == 30; }));
}

TEST_F(Listening, ReplyComesWhenTheMessageHasBeenKeyed) {
    struct Row {
        std::vector<std::string> datagrams;
        std::string reply;
    };
    const Row rows[] = {
        {{ESC + "hcq", "tttt"}, "hcq\r\n"},
        {{"tttt^"}, "tttt\r\n"},
        {{ESC + "h", "tttt"}, "h\r\n"},
    };
    for (const Row& r : rows) {
        for (const std::string& d : r.datagrams) {
            send(d);
        }
        ASSERT_TRUE(eventually([&] { return busy(); }));
        // Four dashes and their gaps at 40 wpm take about 0.7 s: nothing before they are keyed.
        EXPECT_FALSE(reply(100ms)) << "replied while still keying";
        const std::optional<std::string> got = reply(5s);
        EXPECT_FALSE(busy()) << "replied before the message was keyed";
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, r.reply);
        EXPECT_FALSE(reply(50ms)) << "one reply only";
    }
    // A reply request with the message aborted: "break" at once, and nothing more.
    send(ESC + "h1");
    send("paris");
    ASSERT_TRUE(eventually([&] { return busy(); }));
    send(ESC + "4");
    EXPECT_EQ(reply(1s), std::optional<std::string>("break\r\n"));
    EXPECT_FALSE(reply(300ms));
}

// Two loggers on one socket, their datagrams interleaved: each reply goes to the client that
// asked for it, whoever sent last, and an abort answers "break" to each whose message it cut off.
TEST_F(Listening, RepliesGoToTheirOwnAskers) {
    test::UdpClient other;
    ASSERT_TRUE(other);
    auto send_other = [&](const std::string& bytes) {
        ASSERT_TRUE(other.send(server.socket->port(), bytes));
    };
    send(ESC + "hmine");
    send_other(ESC + "htheirs");
    send_other("tt");  // the other's text carries only the other's reply
    send("ee");
    send("ii^");
    send_other("e");
    EXPECT_EQ(other.receive(5s), std::optional<std::string>("htheirs\r\n"));
    EXPECT_EQ(reply(5s), std::optional<std::string>("hmine\r\n"));
    EXPECT_EQ(reply(5s), std::optional<std::string>("ii\r\n"));
    EXPECT_TRUE(eventually([&] { return !busy(); }));
    EXPECT_FALSE(reply(50ms)) << "nothing more for this client";
    EXPECT_FALSE(other.receive(50ms)) << "nothing more for the other";

    send("paris paris^");
    send_other("paris^");
    ASSERT_TRUE(eventually([&] { return busy(); }));
    send_other(ESC + "4");
    EXPECT_EQ(reply(1s), std::optional<std::string>("break\r\n"));
    EXPECT_EQ(other.receive(1s), std::optional<std::string>("break\r\n"));
    EXPECT_FALSE(reply(100ms));
    EXPECT_FALSE(other.receive(100ms));
}

TEST_F(Listening, ExitEndsTheRunWithZero) {
    send("paris paris");
    ASSERT_TRUE(eventually([&] { return busy(); }));
    send(ESC + "5");
    loop.join();
    EXPECT_EQ(status, SEND_OK);
    EXPECT_TRUE(eventually([&] { return !busy(); })) << "the sending stops";
}

TEST_F(Listening, MalformedAndHardwareRequestsAreIgnoredAndNoted) {
    const std::string ignored[] = {
        ESC + "2abc", ESC + "2",  ESC + "299", ESC + "z",           ESC + "3-1", ESC + "g101",
        ESC + "a1",   ESC + "a1", ESC + "b0",  ESC + "8/dev/ttyS0", ESC + "e3",
    };
    for (const std::string& d : ignored) {
        send(d);
    }
    send("e");
    ASSERT_TRUE(eventually([&] { return tape() == keyed("e"); }));
    EXPECT_EQ(params(), (KeyerParams{.wpm = 40, .effective_wpm = 40}));
    stop();
    const std::string notes = err.str();
    for (const std::string_view name :
         {cwdaemon::SetPtt::NAME, cwdaemon::unsupported_name(cwdaemon::UnsupportedKind::ssb_way),
          cwdaemon::unsupported_name(cwdaemon::UnsupportedKind::keying_device),
          cwdaemon::unsupported_name(cwdaemon::UnsupportedKind::band_switch)}) {
        const std::string line = "clatterbox-send: " + std::string(name) +
                                 " is not supported here; its requests are ignored\n";
        const auto at = notes.find(line);
        EXPECT_NE(at, std::string::npos) << line;
        EXPECT_EQ(notes.find(line, at + 1), std::string::npos) << "noted once: " << line;
    }
    EXPECT_NE(notes.find("clatterbox-send: ignored a request: "), std::string::npos);
}

TEST_F(Listening, FloodLeavesTheQueueBoundedAndTheLoopAlive) {
    // 10,000 datagrams as fast as they go: long texts with a character without a code, and
    // malformed requests. Loopback may drop some; whatever comes is handled.
    const std::string text = std::string(250, 'e') + "#~";
    for (int i = 0; i < 10000; ++i) {
        send(i % 2 == 0 ? text : ESC + "2x");
    }
    EXPECT_LE(view().queued_total, QUEUE_LIMIT);
    // Still listening. The socket's receive buffer may still be full of the flood, and the
    // system drops what comes while it is: the speed request is sent again every 100 ms until
    // it has been read.
    send(ESC + "4");
    int attempts = 0;
    const bool changed = eventually([&] {
        if (attempts++ % 100 == 0) {
            send(ESC + "233");
        }
        return params().wpm == 33;
    });
    EXPECT_TRUE(changed);
    std::cout << "the speed request was sent " << (attempts + 99) / 100
              << " times after the flood\n";
    send(ESC + "4");
    send(ESC + "hok");
    send("e");
    const std::optional<std::string> got = reply(10s);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, "hok\r\n");
    stop();
    // A few lines per kind and second, not one per datagram.
    const std::string notes = err.str();
    const auto lines = std::count(notes.begin(), notes.end(), '\n');
    EXPECT_GE(lines, 2);
    EXPECT_LE(lines, 40) << notes;
}

// Runs with a settings file of the test's own.
struct ListenCommand : ::testing::Test {
    std::filesystem::path config =
        std::filesystem::temp_directory_path() / "clatterbox-listen-test-settings.json";
    void SetUp() override {
        test::set_env("CLATTERBOX_CONFIG", config.string().c_str());
        test::set_env("CLATTERBOX_NO_SOUND", "1");
    }
};

TEST_F(ListenCommand, PortInUseExitsWithTwoAndTheMessage) {
    net::BindResult taken = net::bind_udp({"127.0.0.1", 0});
    ASSERT_TRUE(taken.socket) << taken.error;
    const std::string where = "127.0.0.1:" + std::to_string(taken.socket->port());
    const std::vector<std::string_view> args{"--listen", where};
    std::istringstream in;
    std::ostringstream out;
    std::ostringstream err;
    SendInterrupt interrupt;
    EXPECT_EQ(run_send(args, in, out, err, interrupt), SEND_BAD_USAGE);
    const std::string start = "clatterbox-send: cannot listen on " + where + ": ";
    const std::string message = err.str();
    EXPECT_EQ(message.substr(0, start.size()), start) << message;
    EXPECT_EQ(message.back(), '\n');
    EXPECT_EQ(std::count(message.begin(), message.end(), '\n'), 1);
}

}  // namespace
}  // namespace clatterbox
