// The listening address as the user writes it, and the socket on the loopback interface.
#include "net/udp_socket.h"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>

#include "net/udp_client.h"

namespace clatterbox::net {
namespace {

TEST(ListenAddress, ParsedFromAddressAndPort) {
    struct Row {
        const char* text;
        const char* host;  // null: refused
        int port;
        const char* error;
    };
    const Row rows[] = {
        {"6789", "127.0.0.1", 6789, ""},
        {"1", "127.0.0.1", 1, ""},
        {"65535", "127.0.0.1", 65535, ""},
        {"127.0.0.1:6789", "127.0.0.1", 6789, ""},
        {"0.0.0.0:7000", "0.0.0.0", 7000, ""},
        {"192.168.1.20:6789", "192.168.1.20", 6789, ""},
        {"0", nullptr, 0, "the port must be a number from 1 to 65535, not \"0\""},
        {"65536", nullptr, 0, "the port must be a number from 1 to 65535, not \"65536\""},
        {"", nullptr, 0, "the port must be a number from 1 to 65535, not \"\""},
        {"127.0.0.1:", nullptr, 0, "the port must be a number from 1 to 65535, not \"\""},
        {"+80", nullptr, 0, "the port must be a number from 1 to 65535, not \"+80\""},
        {" 80", nullptr, 0, "the port must be a number from 1 to 65535, not \" 80\""},
        {"80x", nullptr, 0, "the port must be a number from 1 to 65535, not \"80x\""},
        {":6789", nullptr, 0, "\"\" is not an IPv4 address such as 127.0.0.1"},
        {"localhost:6789", nullptr, 0, "\"localhost\" is not an IPv4 address such as 127.0.0.1"},
        {"256.0.0.1:6789", nullptr, 0, "\"256.0.0.1\" is not an IPv4 address such as 127.0.0.1"},
        {"127.0.0:6789", nullptr, 0, "\"127.0.0\" is not an IPv4 address such as 127.0.0.1"},
        {"127.0.0.1.1:1", nullptr, 0, "\"127.0.0.1.1\" is not an IPv4 address such as 127.0.0.1"},
        {"127.0.0.01:1", nullptr, 0, "\"127.0.0.01\" is not an IPv4 address such as 127.0.0.1"},
        {"::1:6789", nullptr, 0, "\"::1\" is not an IPv4 address such as 127.0.0.1"},
        // Destinations of datagrams, not addresses of this machine to listen on.
        {"255.255.255.255:6789", nullptr, 0,
         "255.255.255.255 is a broadcast address: give this machine's address or 127.0.0.1"},
        {"224.0.0.1:6789", nullptr, 0,
         "224.0.0.1 is a multicast address: give this machine's address or 127.0.0.1"},
        {"239.255.255.255:6789", nullptr, 0,
         "239.255.255.255 is a multicast address: give this machine's address or 127.0.0.1"},
        {"223.255.255.255:6789", "223.255.255.255", 6789, ""},
        {"240.0.0.1:6789", "240.0.0.1", 6789, ""},
        {"255.255.255.254:6789", "255.255.255.254", 6789, ""},
    };
    for (const Row& r : rows) {
        const ParsedAddress p = parse_listen_address(r.text);
        if (r.host == nullptr) {
            EXPECT_FALSE(p.address) << r.text;
            EXPECT_EQ(p.error, r.error) << r.text;
        } else {
            ASSERT_TRUE(p.address) << r.text << ": " << p.error;
            EXPECT_EQ(*p.address, (ListenAddress{r.host, static_cast<std::uint16_t>(r.port)}));
            EXPECT_EQ(p.address->text(), std::string(r.host) + ":" + std::to_string(r.port));
        }
    }
    EXPECT_EQ(DEFAULT_LISTEN.text(), "127.0.0.1:6789");
}

TEST(UdpSocket, ReceivesAndRepliesToTheSender) {
    BindResult server = bind_udp({"127.0.0.1", 0});
    test::UdpClient client;
    ASSERT_TRUE(server.socket) << server.error;
    ASSERT_TRUE(client);
    ASSERT_NE(server.socket->port(), 0);
    std::array<char, 8> buffer{};
    EXPECT_FALSE(server.socket->receive(buffer, std::chrono::milliseconds(20)))
        << "nothing was sent";
    EXPECT_FALSE(server.socket->reply("x")) << "nobody to reply to yet";

    // A datagram longer than the buffer keeps its head; the rest is dropped.
    ASSERT_TRUE(client.send(server.socket->port(), "CQ CQ DE X"));
    const auto got = server.socket->receive(buffer, std::chrono::seconds(5));
    ASSERT_TRUE(got);
    EXPECT_EQ(std::string(buffer.data(), *got), "CQ CQ DE");
    EXPECT_FALSE(server.socket->receive(buffer, std::chrono::milliseconds(20)));

    ASSERT_TRUE(server.socket->reply("hdone"));
    EXPECT_EQ(client.receive(std::chrono::seconds(5)), std::optional<std::string>("hdone"));
}

TEST(UdpSocket, PortInUseNamesTheAddressAndTheReason) {
    BindResult first = bind_udp({"127.0.0.1", 0});
    ASSERT_TRUE(first.socket) << first.error;
    const ListenAddress taken{"127.0.0.1", first.socket->port()};
    const BindResult second = bind_udp(taken);
    EXPECT_FALSE(second.socket);
    const std::string start = "cannot listen on " + taken.text() + ": ";
    ASSERT_EQ(second.error.substr(0, start.size()), start);
    EXPECT_GT(second.error.size(), start.size() + 3) << "the system's reason follows";
#ifndef _WIN32
    EXPECT_EQ(second.error, start + "Address already in use");
    // Not on Windows, where Wine binds to any address. An address this machine does not have (Wine
    // binds to any).
    const BindResult foreign = bind_udp({"192.0.2.1", 6789});
    EXPECT_FALSE(foreign.socket);
    const std::string foreign_start = "cannot listen on 192.0.2.1:6789: ";
    EXPECT_EQ(foreign.error.substr(0, foreign_start.size()), foreign_start);
    EXPECT_GT(foreign.error.size(), foreign_start.size() + 3);
#endif
}

}  // namespace
}  // namespace clatterbox::net
