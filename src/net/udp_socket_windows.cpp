// The logger's socket on Windows, through Winsock 2.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
// After winsock2.h, which must come before windows.h.
#include <windows.h>

#include "net/udp_socket.h"
#include "platform/error_text.h"

namespace clatterbox::net {

namespace {

// Winsock is started once for the process and left running until it ends.
int start_winsock() {
    static const int error = [] {
        WSADATA data{};
        return ::WSAStartup(MAKEWORD(2, 2), &data);
    }();
    return error;
}

std::string system_reason(int error) {
    std::string reason = system_error_text(static_cast<unsigned long>(error));
    if (!reason.starts_with("error 0x")) {
        if (reason.ends_with('.')) {
            reason.pop_back();  // the sentence goes after "cannot listen on ADDRESS: "
        }
        return reason;
    }
    // Wine has no texts for Winsock's errors: the ones a bind meets, in its own words.
    switch (error) {
        case WSAEADDRINUSE:
            return "Address already in use";
        case WSAEADDRNOTAVAIL:
            return "Cannot assign requested address";
        case WSAEACCES:
            return "Permission denied";
        default:
            return "error " + std::to_string(error);
    }
}

}  // namespace

struct UdpSocket::Impl {
    SOCKET socket = INVALID_SOCKET;
};

UdpSocket::UdpSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

UdpSocket::~UdpSocket() {
    ::closesocket(impl_->socket);
}

std::uint16_t UdpSocket::port() const noexcept {
    sockaddr_in bound{};
    int size = sizeof bound;
    if (::getsockname(impl_->socket, reinterpret_cast<sockaddr*>(&bound), &size) != 0) {
        return 0;
    }
    return ntohs(bound.sin_port);
}

std::optional<Received> UdpSocket::receive(std::span<char> buffer,
                                           std::chrono::milliseconds timeout) {
    WSAPOLLFD p{impl_->socket, POLLRDNORM, 0};
    if (::WSAPoll(&p, 1, static_cast<INT>(timeout.count())) <= 0) {
        return std::nullopt;
    }
    sockaddr_in from{};
    int size = sizeof from;
    const int n = ::recvfrom(impl_->socket, buffer.data(), static_cast<int>(buffer.size()), 0,
                             reinterpret_cast<sockaddr*>(&from), &size);
    // A longer datagram fails with WSAEMSGSIZE but fills the buffer: its head is kept, as on
    // Linux. A reply that could not be delivered comes back as WSAECONNRESET: nothing came.
    int got = n;
    if (n == SOCKET_ERROR) {
        if (::WSAGetLastError() != WSAEMSGSIZE) {
            return std::nullopt;
        }
        got = static_cast<int>(buffer.size());
    }
    return Received{static_cast<std::size_t>(got),
                    Peer{ntohl(from.sin_addr.s_addr), ntohs(from.sin_port)}};
}

bool UdpSocket::reply_to(const Peer& to, std::string_view bytes) {
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(to.port);
    where.sin_addr.s_addr = htonl(to.ipv4);
    return ::sendto(impl_->socket, bytes.data(), static_cast<int>(bytes.size()), 0,
                    reinterpret_cast<const sockaddr*>(&where),
                    sizeof where) == static_cast<int>(bytes.size());
}

BindResult bind_udp(const ListenAddress& address) {
    BindResult result;
    auto fail = [&](int error) {
        result.error = "cannot listen on " + address.text() + ": " + system_reason(error);
        return std::move(result);
    };
    if (const int error = start_winsock(); error != 0) {
        return fail(error);
    }
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(address.port);
    if (::inet_pton(AF_INET, address.host.c_str(), &where.sin_addr) != 1) {
        return fail(WSAEINVAL);
    }
    const SOCKET s = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (s == INVALID_SOCKET) {
        return fail(::WSAGetLastError());
    }
    // Without this a second program could take the port over on Windows.
    BOOL exclusive = TRUE;
    ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive),
                 sizeof exclusive);
    if (::bind(s, reinterpret_cast<const sockaddr*>(&where), sizeof where) != 0) {
        const int error = ::WSAGetLastError();
        ::closesocket(s);
        return fail(error);
    }
    auto impl = std::make_unique<UdpSocket::Impl>();
    impl->socket = s;
    result.socket.reset(new UdpSocket(std::move(impl)));
    return result;
}

}  // namespace clatterbox::net
