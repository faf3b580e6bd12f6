// The rigctld client against a server of the test's own: the address as the user writes it, each
// way an answer can come (or not), and how the connection fares after it.
#include "net/rigctl.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/tcp_server.h"

namespace clatterbox::net {
namespace {

using namespace std::chrono_literals;
using test::Piece;
using test::TcpServer;

TEST(ParseRigAddress, HostAndPortOrPortAlone) {
    struct Row {
        std::string_view text;
        std::optional<RigAddress> want;
    };
    const Row rows[] = {
        {"4532", RigAddress{"127.0.0.1", 4532}},
        {"127.0.0.1:4532", RigAddress{"127.0.0.1", 4532}},
        {"192.168.1.20:4532", RigAddress{"192.168.1.20", 4532}},
        {"shack-pi:4532", RigAddress{"shack-pi", 4532}},  // resolved at connect
        {"localhost:1", RigAddress{"localhost", 1}},
        {"[::1]:65535", RigAddress{"::1", 65535}},
        {"[fe80::1%eth0]:4532", RigAddress{"fe80::1%eth0", 4532}},
        {"", std::nullopt},
        {"0", std::nullopt},
        {"65536", std::nullopt},
        {"-1", std::nullopt},
        {"+4532", std::nullopt},
        {" 4532", std::nullopt},
        {"4532 ", std::nullopt},
        {"45x", std::nullopt},
        {"host:", std::nullopt},
        {":4532", std::nullopt},
        {"host", std::nullopt},
        {"::1:4532", std::nullopt},  // IPv6 without brackets
        {"[::1]", std::nullopt},
        {"[::1]4532", std::nullopt},
        {"[]:4532", std::nullopt},
        {"[host]:4532", std::nullopt},  // brackets hold only IPv6 addresses
        {"my host:4532", std::nullopt},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(parse_rig_address(row.text), row.want) << '"' << row.text << '"';
    }
}

TEST(RigAddress, TextIsWhatParsesBackToIt) {
    const RigAddress v4{"127.0.0.1", 4532};
    const RigAddress v6{"::1", 4532};
    EXPECT_EQ(v4.text(), "127.0.0.1:4532");
    EXPECT_EQ(v6.text(), "[::1]:4532");
    EXPECT_EQ(parse_rig_address(v4.text()), v4);
    EXPECT_EQ(parse_rig_address(v6.text()), v6);
}

RigctlClient connect_to(const TcpServer& server, std::string host = "127.0.0.1") {
    std::string error;
    std::optional<RigctlClient> client =
        RigctlClient::connect(RigAddress{std::move(host), server.port()}, 2s, error);
    if (!client) {
        ADD_FAILURE() << "connect: " << error;
        std::abort();
    }
    return std::move(*client);
}

// Every way an answer to one "T" comes, and whether the connection is kept after it.
TEST(RigctlClient, EachKindOfAnswer) {
    struct Row {
        const char* name;
        std::vector<Piece> answer;
        std::chrono::milliseconds timeout;
        std::optional<std::string> want;
        bool still_connected;
    };
    using End = Piece::End;
    const Row rows[] = {
        {"done", {{"RPRT 0\n"}}, 2s, std::nullopt, true},
        {"refused", {{"RPRT -1\n"}}, 2s, "RPRT -1", true},
        {"refused with CR LF", {{"RPRT -9\r\n"}}, 2s, "RPRT -9", true},
        {"nothing", {}, 300ms, "no answer within 300 ms", false},
        {"nothing in whole seconds", {}, 1s, "no answer within 1 s", false},
        {"too late", {{"RPRT 0\n", 600ms}}, 300ms, "no answer within 300 ms", false},
        {"closed at once", {{"", 0ms, End::close}}, 2s, "connection lost", false},
        {"closed mid-answer", {{"RPR", 0ms, End::close}}, 2s, "connection lost", false},
        {"reset mid-answer", {{"RPR", 0ms, End::reset}}, 2s, "connection lost", false},
        {"split over two packets", {{"RP"}, {"RT 0\n", 100ms}}, 2s, std::nullopt, true},
        {"split in its line end", {{"RPRT -1\r"}, {"\n", 100ms}}, 2s, "RPRT -1", true},
        {"extended mode's lines first",
         {{"set_ptt: 1\n"}, {"PTT: 1\nRPRT 0\n", 50ms}},
         2s,
         std::nullopt,
         true},
        {"a line like an answer is not one",
         {{"XRPRT -1\nRPRT\nRPRT 0\n"}},
         2s,
         std::nullopt,
         true},
        // Its end, which looks like an answer, is not one: it does not start a line.
        {"a line longer than any answer",
         {{std::string(2000, 'x')}, {"RPRT -1\nRPRT 0\n", 50ms}},
         2s,
         std::nullopt,
         true},
        {"an answer that is neither 0 nor negative", {{"RPRT 1\n"}}, 2s, "RPRT 1", true},
    };
    for (const Row& row : rows) {
        for (const bool on : {true, false}) {
            SCOPED_TRACE(std::string(row.name) + (on ? ", T 1" : ", T 0"));
            TcpServer server([&](const std::string&) { return row.answer; });
            ASSERT_NE(server.port(), 0);
            RigctlClient client = connect_to(server);
            EXPECT_EQ(client.set_ptt(on, row.timeout), row.want);
            EXPECT_EQ(client.connected(), row.still_connected);
            EXPECT_EQ(server.received(), on ? "T 1\n" : "T 0\n");
            if (!row.still_connected) {
                // Closed: nothing more is written, and the answer is the same every time.
                EXPECT_EQ(client.set_ptt(false, 2s), "connection lost");
                EXPECT_EQ(server.received(), on ? "T 1\n" : "T 0\n");
            }
        }
    }
}

TEST(RigctlClient, CommandsInARowEachGetTheirOwnAnswer) {
    // The first command is answered twice: the stray second "RPRT 0" must not be taken for the
    // answer of the next command, which rigctld refuses.
    int commands = 0;
    TcpServer server([&](const std::string&) -> std::vector<Piece> {
        switch (++commands) {
            case 1:
                return {{"RPRT 0\n"}, {"RPRT 0\n", 20ms}};
            case 2:
                return {{"RPRT -1\n", 100ms}};
            default:
                return {{"RPRT 0\n"}};
        }
    });
    RigctlClient client = connect_to(server);
    EXPECT_EQ(client.set_ptt(true, 2s), std::nullopt);
    std::this_thread::sleep_for(100ms);  // the stray answer is in by now
    EXPECT_EQ(client.set_ptt(false, 2s), "RPRT -1");
    EXPECT_EQ(client.set_ptt(false, 2s), std::nullopt);
    EXPECT_EQ(server.received(), "T 1\nT 0\nT 0\n");
    EXPECT_EQ(server.connections(), 1);
}

TEST(RigctlClient, ClosedByTheServerBetweenCommands) {
    // The server closes the connection after answering: the next command finds it closed, and
    // the process lives on (no SIGPIPE).
    TcpServer server([](const std::string&) -> std::vector<Piece> {
        return {{"RPRT 0\n", 0ms, Piece::End::close}};
    });
    RigctlClient client = connect_to(server);
    EXPECT_EQ(client.set_ptt(true, 2s), std::nullopt);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(client.set_ptt(false, 2s), "connection lost");
    EXPECT_FALSE(client.connected());
}

TEST(RigctlClient, GreetingBeforeTheCommandIsNotItsAnswer) {
    // Bytes that came before the command was written are dropped, even an answer's line.
    TcpServer server([](const std::string&) -> std::vector<Piece> { return {{"RPRT -1\n"}}; },
                     false, {{"RPRT 0\n"}});
    RigctlClient client = connect_to(server);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(client.set_ptt(true, 2s), "RPRT -1");
}

TEST(RigctlClient, OverIpv6) {
    TcpServer server([](const std::string&) -> std::vector<Piece> { return {{"RPRT 0\n"}}; }, true);
    if (server.port() == 0) {
        GTEST_SKIP() << "no IPv6 loopback address here";
    }
    RigctlClient client = connect_to(server, "::1");
    EXPECT_EQ(client.set_ptt(true, 2s), std::nullopt);
    EXPECT_EQ(server.received(), "T 1\n");
}

TEST(RigctlClient, AMovedClientKeepsTheConnection) {
    TcpServer server([](const std::string&) -> std::vector<Piece> { return {{"RPRT 0\n"}}; });
    RigctlClient first = connect_to(server);
    RigctlClient second = std::move(first);
    EXPECT_FALSE(first.connected());  // NOLINT(bugprone-use-after-move): what is left is closed
    EXPECT_EQ(first.set_ptt(true, 2s), "connection lost");
    EXPECT_EQ(second.set_ptt(true, 2s), std::nullopt);
    RigctlClient third = connect_to(server);
    third = std::move(second);
    EXPECT_EQ(third.set_ptt(false, 2s), std::nullopt);
    EXPECT_EQ(server.received(), "T 1\nT 0\n");
}

TEST(RigctlClient, ConnectFailuresSayWhy) {
    std::string error;
    // The server's port once it is gone: nothing listens there any more.
    std::uint16_t gone = 0;
    {
        TcpServer once([](const std::string&) { return std::vector<Piece>{}; });
        gone = once.port();
    }
    EXPECT_FALSE(RigctlClient::connect(RigAddress{"127.0.0.1", gone}, 2s, error));
    EXPECT_EQ(error, "Connection refused");

    error.clear();
    EXPECT_FALSE(RigctlClient::connect(RigAddress{"no-such-rig.invalid", 4532}, 5s, error));
    EXPECT_FALSE(error.empty());
    EXPECT_NE(error, "Connection refused");
    EXPECT_EQ(error.find("no answer"), std::string::npos) << error;
}

#ifndef _WIN32
TEST(RigctlClient, ConnectThatHangsEndsAtItsTimeout) {
    // A listener that never accepts and whose queue is full: Linux drops the next handshake's
    // SYN, so that connect waits as for a host that does not answer.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof where;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&where), size), 0);
    ASSERT_EQ(::listen(listener, 0), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&where), &size), 0);
    const RigAddress address{"127.0.0.1", ntohs(where.sin_port)};
    std::vector<RigctlClient> queued;
    std::string error;
    for (int i = 0; i < 8 && error.empty(); ++i) {
        if (auto client = RigctlClient::connect(address, 300ms, error)) {
            queued.push_back(std::move(*client));
        }
    }
    EXPECT_EQ(error, "no answer within 300 ms") << "after " << queued.size() << " connections";
    ::close(listener);
}
#endif

}  // namespace
}  // namespace clatterbox::net
