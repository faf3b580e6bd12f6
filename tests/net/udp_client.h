// A logger's side of the UDP socket, for tests: bound to 127.0.0.1 on a port the system picks, it
// sends datagrams to a port there and receives the replies. POSIX sockets on Linux, Winsock 2 on
// Windows (started by the first client; the program's own socket starts it too).
#pragma once

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace clatterbox::test {

class UdpClient {
  public:
    UdpClient() {
#ifdef _WIN32
        WSADATA data{};
        if (::WSAStartup(MAKEWORD(2, 2), &data) != 0) {
            return;
        }
        socket_ = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
#else
        socket_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
#endif
        const sockaddr_in here = loopback(0);
        if (socket_ != NO_SOCKET &&
            ::bind(socket_, reinterpret_cast<const sockaddr*>(&here), sizeof here) != 0) {
            close();
        }
    }
    ~UdpClient() {
        close();
    }
    UdpClient(const UdpClient&) = delete;
    UdpClient& operator=(const UdpClient&) = delete;

    // Whether the socket could be had.
    explicit operator bool() const {
        return socket_ != NO_SOCKET;
    }

    // The port the system gave it on 127.0.0.1; 0 when it has none.
    std::uint16_t port() const {
        sockaddr_in bound{};
#ifdef _WIN32
        int size = sizeof bound;
#else
        socklen_t size = sizeof bound;
#endif
        if (socket_ == NO_SOCKET ||
            ::getsockname(socket_, reinterpret_cast<sockaddr*>(&bound), &size) != 0) {
            return 0;
        }
        return ntohs(bound.sin_port);
    }

    // Sends `bytes` to 127.0.0.1:`port`; false when the system refuses.
    bool send(std::uint16_t port, std::string_view bytes) {
        const sockaddr_in to = loopback(port);
        return ::sendto(socket_, bytes.data(), static_cast<int>(bytes.size()), 0,
                        reinterpret_cast<const sockaddr*>(&to),
                        sizeof to) == static_cast<int>(bytes.size());
    }

    // The next datagram that comes within `wait` (at most 512 bytes of it); none otherwise.
    std::optional<std::string> receive(std::chrono::milliseconds wait) {
#ifdef _WIN32
        WSAPOLLFD p{socket_, POLLRDNORM, 0};
        if (::WSAPoll(&p, 1, static_cast<INT>(wait.count())) <= 0) {
            return std::nullopt;
        }
#else
        pollfd p{socket_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) {
            return std::nullopt;
        }
#endif
        std::array<char, 512> buffer{};
        const auto n = ::recv(socket_, buffer.data(), static_cast<int>(buffer.size()), 0);
        if (n < 0) {
            return std::nullopt;
        }
        return std::string(buffer.data(), static_cast<std::size_t>(n));
    }

  private:
#ifdef _WIN32
    using Socket = SOCKET;
    static constexpr Socket NO_SOCKET = INVALID_SOCKET;
#else
    using Socket = int;
    static constexpr Socket NO_SOCKET = -1;
#endif

    static sockaddr_in loopback(std::uint16_t port) {
        sockaddr_in where{};
        where.sin_family = AF_INET;
        where.sin_port = htons(port);
        where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return where;
    }

    void close() {
        if (socket_ == NO_SOCKET) {
            return;
        }
#ifdef _WIN32
        ::closesocket(socket_);
#else
        ::close(socket_);
#endif
        socket_ = NO_SOCKET;
    }

    Socket socket_ = NO_SOCKET;
};

}  // namespace clatterbox::test
