// The window's receiving thread against the window thread, without a window: datagrams from
// several client threads while the "window" takes them and a "sound" thread keys, as under
// ThreadSanitizer in the concurrency stage.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "listen/listening.h"
#include "net/udp_client.h"
#include "net/udp_socket.h"

namespace clatterbox {
namespace {

using namespace std::chrono_literals;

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
    // No frame until the inbox has overflowed (however slowly this machine or a sanitizer runs
    // the threads), then frames while the clients go on.
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (listening->dropped() == 0 && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_GT(listening->dropped(), 0u) << "the inbox never overflowed";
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

    // After the flood: stop, then a message with its reply, keyed by a "sound" thread.
    std::this_thread::sleep_for(50ms);
    listening->take_arrived(settings, [] {});
    keyer.with_lock([](Keyer& k) { k.stop(); });
    listening->stopped();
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
    std::optional<std::string> got;
    for (int frame = 0; frame < 300 && !got; ++frame) {
        listening->take_arrived(settings, [] {});
        got = client.receive(10ms);
    }
    sounding.store(false);
    sound.join();
    EXPECT_EQ(got, std::optional<std::string>("ee\r\n"));
    listening.reset();  // joins the receiving thread
}

}  // namespace
}  // namespace clatterbox
