// The listening address as the user writes it, and the socket on the loopback interface.
#include "net/udp_socket.h"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>

#include "net/udp_client.h"

namespace clatterbox::net {
namespace {

// Each row goes through parse_listen_address once. An accepted row must give the expected host and
// port and then print back as host:port; a refused one must give no address and exactly the listed
// message.
TEST(ListenAddress, ParsedFromAddressAndPort) {
    struct Row {
        const char* text;
        // Null also decides which fields count: a refused row's port is never looked at, and an
        // accepted row's error is not compared.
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
            // The whole message is compared, so a change of wording in the parser has to be made
            // in the table too.
            EXPECT_EQ(p.error, r.error) << r.text;
        } else {
            // ASSERT rather than EXPECT, because the next lines dereference the address; a failure
            // here ends the test and leaves the later rows unchecked.
            ASSERT_TRUE(p.address) << r.text << ": " << p.error;
            EXPECT_EQ(*p.address, (ListenAddress{r.host, static_cast<std::uint16_t>(r.port)}));
            EXPECT_EQ(p.address->text(), std::string(r.host) + ":" + std::to_string(r.port));
        }
    }
    EXPECT_EQ(DEFAULT_LISTEN.text(), "127.0.0.1:6789");
}

TEST(UdpSocket, ReceivesWithTheSenderAndRepliesToTheOneGiven) {
    // Port 0 lets the system pick a free one, so parallel runs do not collide. The parser refuses
    // 0, but bind_udp takes it.
    BindResult server = bind_udp({"127.0.0.1", 0});
    test::UdpClient first;
    test::UdpClient second;
    ASSERT_TRUE(server.socket) << server.error;
    ASSERT_TRUE(first);
    ASSERT_TRUE(second);
    ASSERT_NE(server.socket->port(), 0);
    // Eight bytes on purpose: the first datagram below has ten, the second four.
    std::array<char, 8> buffer{};
    EXPECT_FALSE(server.socket->receive(buffer, std::chrono::milliseconds(20)))
        << "nothing was sent";

    // A datagram longer than the buffer keeps its head; the rest is dropped.
    ASSERT_TRUE(first.send(server.socket->port(), "CQ CQ DE X"));
    // Sent before anything is read, so both datagrams wait in the socket and the reads must keep
    // them and their senders apart.
    ASSERT_TRUE(second.send(server.socket->port(), "TEST"));
    const auto one = server.socket->receive(buffer, std::chrono::seconds(5));
    ASSERT_TRUE(one);
    // The size is the number of bytes stored, 8, not the 10 that were sent. Only that many are
    // read, since the buffer is reused for the next datagram.
    EXPECT_EQ(std::string(buffer.data(), one->size), "CQ CQ DE");
    EXPECT_EQ(one->from, (Peer{0x7F000001, first.port()}));
    EXPECT_EQ(one->from.text(), "127.0.0.1:" + std::to_string(first.port()));
    const auto two = server.socket->receive(buffer, std::chrono::seconds(5));
    ASSERT_TRUE(two);
    EXPECT_EQ(std::string(buffer.data(), two->size), "TEST");
    EXPECT_EQ(two->from, (Peer{0x7F000001, second.port()}));
    // The two bytes cut from the first datagram must not turn up as a datagram of their own.
    EXPECT_FALSE(server.socket->receive(buffer, std::chrono::milliseconds(20)));

    // The first sender's reply after the second one's datagram still goes to the first.
    ASSERT_TRUE(server.socket->reply_to(one->from, "hdone"));
    EXPECT_EQ(first.receive(std::chrono::seconds(5)), std::optional<std::string>("hdone"));
    // Silence can only be shown by waiting, so each of these checks costs its full 50 ms when it
    // passes.
    EXPECT_FALSE(second.receive(std::chrono::milliseconds(50)));
    ASSERT_TRUE(server.socket->reply_to(two->from, "TEST\r\n"));
    EXPECT_EQ(second.receive(std::chrono::seconds(5)), std::optional<std::string>("TEST\r\n"));
    EXPECT_FALSE(first.receive(std::chrono::milliseconds(50)));
}

TEST(UdpSocket, PortInUseNamesTheAddressAndTheReason) {
    // This socket must stay open until the end of the test: it is what keeps the port taken.
    BindResult first = bind_udp({"127.0.0.1", 0});
    ASSERT_TRUE(first.socket) << first.error;
    const ListenAddress taken{"127.0.0.1", first.socket->port()};
    const BindResult second = bind_udp(taken);
    EXPECT_FALSE(second.socket);
    const std::string start = "cannot listen on " + taken.text() + ": ";
    ASSERT_EQ(second.error.substr(0, start.size()), start);
    // The reason's wording depends on the system, so here it only has to be longer than three
    // characters.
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
