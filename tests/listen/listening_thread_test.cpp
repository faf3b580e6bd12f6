// The window's receiving thread against the window thread, without a window: datagrams from
// several client threads while the "window" takes them and a "sound" thread keys; and the waiting
// replies between the two threads. Also under ThreadSanitizer in the concurrency stage.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "listen/listen_requests.h"
#include "listen/listening.h"
#include "net/udp_client.h"
#include "net/udp_socket.h"

namespace clatterbox {
namespace {

using namespace std::chrono_literals;

const net::Peer LOGGER{0x7F000001, 40000};
constexpr const char* INBOX_NOTE = "clatterbox: datagrams came faster than they could be keyed: ";

TEST(ListeningThread, FloodIsTakenInBoundedBatchesAndRepliesStillCome) {
    KeyerHandle keyer = KeyerHandle::make(8000);
    net::BindResult server = net::bind_udp({"127.0.0.1", 0});
    ASSERT_TRUE(server.socket) << server.error;
    const std::uint16_t port = server.socket->port();
    std::ostringstream err;
    std::atomic<int> wakes{0};
    Settings settings;
    auto listening = std::make_unique<Listening>(
        std::move(server.socket), net::ListenAddress{"127.0.0.1", 0}, keyer, settings,
        [&] { ++wakes; }, err);
    EXPECT_EQ(listening->address_text(), "127.0.0.1:" + std::to_string(port));

    // Two clients flood with one-letter texts and malformed requests.
    std::atomic<bool> flooding{true};
    std::vector<std::thread> clients;
    for (int c = 0; c < 2; ++c) {
        clients.emplace_back([&, c] {
            test::UdpClient me;
            while (flooding.load()) {
                me.send(port, c == 0 ? "e"
                                     : "\x1b"
                                       "2x");
            }
        });
    }
    auto waiting = [&] {
        return keyer.with_lock([](Keyer& k) { return QUEUE_LIMIT - k.queue_room(); });
    };
    // Longer and longer stretches without a frame until the inbox has overflowed (however slowly
    // this machine or a sanitizer runs the threads): the frame after says so.
    for (auto without = 50ms; err.str().find(INBOX_NOTE) == std::string::npos && without < 10s;
         without *= 2) {
        std::this_thread::sleep_for(without);
        listening->take_arrived(settings, [] {});
    }
    EXPECT_NE(err.str().find(INBOX_NOTE), std::string::npos) << "the inbox never overflowed";
    // Then frames while the clients go on.
    std::size_t largest_batch = 0;
    for (int frame = 0; frame < 30; ++frame) {
        const std::size_t before = waiting();
        listening->take_arrived(settings, [] {});
        largest_batch = std::max(largest_batch, waiting() - before);
        std::this_thread::sleep_for(16ms);
    }
    flooding.store(false);
    for (std::thread& t : clients) {
        t.join();
    }
    EXPECT_GT(largest_batch, 0u);
    EXPECT_LE(largest_batch, INBOX_LIMIT);
    EXPECT_GT(wakes.load(), 0);

    // After the flood: stop, then a message with its reply, keyed by a "sound" thread while the
    // "window" goes on taking what comes.
    std::this_thread::sleep_for(50ms);
    listening->take_arrived(settings, [] {});
    keyer.with_lock([](Keyer& k) { k.stop(); });
    test::UdpClient client;
    ASSERT_TRUE(client.send(port, "ee^"));
    std::atomic<bool> sounding{true};
    std::thread sound([&] {
        std::vector<float> buffer(64);
        while (sounding.load()) {
            keyer.with_lock([&](Keyer& k) { k.render(buffer, 1); });
            std::this_thread::sleep_for(1ms);
        }
    });
    std::optional<std::string> reply;
    for (int frame = 0; frame < 1000 && !reply; ++frame) {
        listening->take_arrived(settings, [] {});
        reply = client.receive(10ms);
    }
    sounding.store(false);
    sound.join();
    EXPECT_EQ(reply, std::optional<std::string>("ee\r\n"));
    listening.reset();  // joins the receiving thread
}

// Two loggers on the window's socket: each reply comes back to its own asker, as the receiving
// thread sends it, however their datagrams interleave.
TEST(ListeningThread, EachReplyGoesToItsAsker) {
    KeyerHandle keyer = KeyerHandle::make(8000);
    net::BindResult server = net::bind_udp({"127.0.0.1", 0});
    ASSERT_TRUE(server.socket) << server.error;
    const std::uint16_t port = server.socket->port();
    std::ostringstream err;
    Settings settings;
    settings.wpm = 50;
    settings.effective_wpm = 50;
    keyer.with_lock([&](Keyer& k) { k.set_params({.wpm = 50, .effective_wpm = 50}); });
    auto listening = std::make_unique<Listening>(
        std::move(server.socket), net::ListenAddress{"127.0.0.1", 0}, keyer, settings, [] {}, err);
    test::UdpClient first;
    test::UdpClient second;
    ASSERT_TRUE(first && second);
    ASSERT_TRUE(first.send(port, "\x1bhone"));
    ASSERT_TRUE(second.send(port, "ee^"));
    ASSERT_TRUE(first.send(port, "t"));
    ASSERT_TRUE(second.send(port, "i"));

    std::atomic<bool> sounding{true};
    std::thread sound([&] {
        std::vector<float> buffer(64);
        while (sounding.load()) {
            keyer.with_lock([&](Keyer& k) { k.render(buffer, 1); });
            std::this_thread::sleep_for(1ms);
        }
    });
    std::optional<std::string> to_first;
    std::optional<std::string> to_second;
    for (int frame = 0; frame < 1000 && !(to_first && to_second); ++frame) {
        listening->take_arrived(settings, [] {});
        if (!to_first) {
            to_first = first.receive(5ms);
        }
        if (!to_second) {
            to_second = second.receive(5ms);
        }
    }
    sounding.store(false);
    sound.join();
    EXPECT_EQ(to_first, std::optional<std::string>("hone\r\n"));
    EXPECT_EQ(to_second, std::optional<std::string>("ee\r\n"));
    EXPECT_FALSE(first.receive(50ms));
    EXPECT_FALSE(second.receive(50ms));
    listening.reset();
}

// The replies between the thread that queues messages and stops the sending (the window thread)
// and the one that sends them (the receiving thread), while a "sound" thread keys: every message
// is answered, by its own reply or by a "break" for the stop that cut it off, in order.
TEST(WaitingRepliesThreads, EveryMessageIsAnsweredOnceInOrder) {
    KeyerHandle keyer = KeyerHandle::make(8000);
    std::ostringstream err;
    ListenNotes notes(err, "clatterbox");
    WaitingReplies replies(keyer);
    Settings settings;
    settings.wpm = 50;
    settings.effective_wpm = 50;
    RequestApplier requests(keyer, settings, notes, replies, false);
    keyer.with_lock([&](Keyer& k) { k.set_params({.wpm = 50, .effective_wpm = 50}); });

    std::atomic<bool> done{false};
    std::thread sound([&] {
        std::vector<float> buffer(64);
        while (!done.load()) {
            keyer.with_lock([&](Keyer& k) { k.render(buffer, 1); });
            std::this_thread::sleep_for(100us);
        }
    });
    std::vector<std::string> got;  // the taking thread's until it is joined
    std::thread taking([&] {
        while (!done.load()) {
            for (DueReply& reply : replies.take_due()) {
                got.push_back(std::move(reply.bytes));
            }
            std::this_thread::sleep_for(200us);
        }
    });
    constexpr int MESSAGES = 200;
    int aborts = 0;
    for (int i = 0; i < MESSAGES; ++i) {
        requests.apply(std::to_string(i) + "^", settings, LOGGER);
        if (i % 7 == 3 && i + 1 < MESSAGES) {
            requests.apply(
                "\x1b"
                "4",
                settings, LOGGER);
            ++aborts;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(i % 5 * 3));
    }
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    while (keyer.with_lock([](Keyer& k) { return k.is_busy(); }) &&
           std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(1ms);
    }
    std::this_thread::sleep_for(10ms);
    done.store(true);
    sound.join();
    taking.join();
    for (DueReply& reply : replies.take_due()) {
        got.push_back(std::move(reply.bytes));
    }

    // The messages answered by their own reply come in order; each stretch of those cut off has
    // a "break" where they would have been, and no more breaks than aborts came.
    int next = 0;
    int breaks = 0;
    bool break_since = false;
    for (const std::string& reply : got) {
        if (reply == "break\r\n") {
            ++breaks;
            break_since = true;
            continue;
        }
        const int n = std::stoi(reply);
        EXPECT_GE(n, next) << "out of order or twice: " << reply;
        EXPECT_TRUE(n == next || break_since)
            << "messages " << next << " to " << n - 1 << " were neither answered nor cut off";
        next = n + 1;
        break_since = false;
    }
    EXPECT_EQ(next, MESSAGES) << "the last message, after the last abort, is answered";
    EXPECT_GT(breaks, 0);
    EXPECT_LE(breaks, aborts);
}

}  // namespace
}  // namespace clatterbox
