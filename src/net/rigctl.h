// PTT through Hamlib's rigctld: its network protocol is one command a line over TCP ("T 1", "T 0"),
// each set command answered by "RPRT n" (0: done, negative: Hamlib's error code).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace clatterbox::net {

struct RigAddress {
    std::string host;  // as the user wrote it: a name or a numeric address
    std::uint16_t port = 0;
    // "HOST:PORT", as the status shows it.
    std::string text() const;
    bool operator==(const RigAddress&) const = default;
};

// "HOST:PORT" (an IPv6 address in brackets: "[::1]:4532"), or "PORT" alone for rigctld on this
// machine (127.0.0.1). None when malformed: no port, a port outside 1 to 65535, an empty host.
std::optional<RigAddress> parse_rig_address(std::string_view text);

class RigctlClient {
  public:
    // Connects to rigctld within `timeout`. None on failure, with `error` set ("Connection
    // refused", "no answer within 1 s", the resolver's text for an unknown host).
    static std::optional<RigctlClient> connect(const RigAddress& address,
                                               std::chrono::milliseconds timeout,
                                               std::string& error);

    RigctlClient(RigctlClient&& other) noexcept;
    RigctlClient& operator=(RigctlClient&& other) noexcept;
    RigctlClient(const RigctlClient&) = delete;
    RigctlClient& operator=(const RigctlClient&) = delete;
    ~RigctlClient();

    // Says "T 1" (on) or "T 0" and waits up to `timeout` for its answer. None when rigctld
    // answered "RPRT 0"; else what went wrong: "RPRT -9" (the answer as it came), "no answer
    // within 1 s", "connection lost". After "no answer" or "connection lost" the connection is
    // closed and every later call fails at once with "connection lost".
    std::optional<std::string> set_ptt(bool on, std::chrono::milliseconds timeout);

    bool connected() const noexcept { return socket_ != -1; }

  private:
    explicit RigctlClient(std::intptr_t socket) noexcept;
    std::intptr_t socket_ = -1;  // the socket (a SOCKET on Windows); -1: closed
    std::string pending_;        // bytes received after the last answer line
};

}  // namespace clatterbox::net
