// The UDP socket through which loggers key Clatterbox: bound to one IPv4 address and port, it
// receives one datagram at a time with a timeout (so that its caller can watch the sending in
// between), saying who sent it, and sends a reply to a given sender. POSIX sockets on Linux,
// Winsock 2 on Windows. IPv4 only: loggers reach cwdaemon's port on 127.0.0.1 or a LAN address.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace clatterbox::net {

struct ListenAddress {
    std::string host;  // IPv4 in dotted decimal
    std::uint16_t port = 0;
    // "127.0.0.1:6789"
    std::string text() const;
    friend bool operator==(const ListenAddress&, const ListenAddress&) = default;
};

// cwdaemon's own port, on this machine only: a LAN address must be asked for.
inline const ListenAddress DEFAULT_LISTEN{"127.0.0.1", 6789};

// Either the address or, when `text` is not "[ADDR:]PORT", why not.
struct ParsedAddress {
    std::optional<ListenAddress> address;
    std::string error;
};

// "[ADDR:]PORT": ADDR an IPv4 address in dotted decimal (127.0.0.1 when left out; 0.0.0.0 for all
// of this machine's interfaces, but not the broadcast 255.255.255.255 nor a multicast group from
// 224.0.0.0 to 239.255.255.255), PORT a decimal number from 1 to 65535.
ParsedAddress parse_listen_address(std::string_view text);

// Where a datagram came from, and so where the replies it asks for go: several loggers (or a
// logger and a script) may share one listening socket.
struct Peer {
    std::uint32_t ipv4 = 0;  // in host byte order: 127.0.0.1 is 0x7F000001
    std::uint16_t port = 0;
    // "127.0.0.1:40000"
    std::string text() const;
    friend bool operator==(const Peer&, const Peer&) = default;
};

// One datagram taken: how many of its bytes were copied, and its sender.
struct Received {
    std::size_t size = 0;
    Peer from;
};

struct BindResult;

// Binds a socket to `address`.
BindResult bind_udp(const ListenAddress& address);

class UdpSocket {
  public:
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;
    ~UdpSocket();

    // The port it is bound to (the system's choice when bound to port 0).
    std::uint16_t port() const noexcept;

    // Waits up to `timeout` for one datagram and copies at most `buffer.size()` bytes of it (the
    // rest is dropped); returns how many and who sent it, or none when nothing came.
    std::optional<Received> receive(std::span<char> buffer, std::chrono::milliseconds timeout);

    // Sends `bytes` to `to` (a sender as `receive` gave it) without waiting; false when the
    // system refuses. Any thread, also while another waits in `receive`.
    bool reply_to(const Peer& to, std::string_view bytes);

  private:
    struct Impl;
    explicit UdpSocket(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
    friend BindResult bind_udp(const ListenAddress& address);
};

// Either the bound socket or a message that names the address and the system's reason, such as
// "cannot listen on 127.0.0.1:6789: Address already in use".
struct BindResult {
    std::unique_ptr<UdpSocket> socket;
    std::string error;
};

}  // namespace clatterbox::net
