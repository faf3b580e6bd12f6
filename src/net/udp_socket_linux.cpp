// The logger's socket on POSIX systems.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "net/udp_socket.h"
#include "platform/error_text.h"

namespace clatterbox::net {

// Binds one IPv4 datagram socket and keeps its descriptor in an Impl, which the UdpSocket owns
// until its destructor closes it. The constructor is private and bind_udp calls it after the bind
// has succeeded, so the other methods use the descriptor without checking it. Peer and
// ListenAddress hold host byte order, turned to or from network order around the system calls.
struct UdpSocket::Impl {
    int fd = -1;
};

UdpSocket::UdpSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

UdpSocket::~UdpSocket() {
    ::close(impl_->fd);
}

std::uint16_t UdpSocket::port() const noexcept {
    sockaddr_in bound{};
    socklen_t size = sizeof bound;
    // A port of 0 tells the caller that the system gave no answer.
    if (::getsockname(impl_->fd, reinterpret_cast<sockaddr*>(&bound), &size) != 0) {
        return 0;
    }
    return ntohs(bound.sin_port);
}

std::optional<Received> UdpSocket::receive(std::span<char> buffer,
                                           std::chrono::milliseconds timeout) {
    pollfd p{impl_->fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) {
        return std::nullopt;  // nothing came, or a signal cut the wait short
    }
    sockaddr_in from{};
    socklen_t size = sizeof from;
    // MSG_TRUNC is not asked for: a longer datagram's rest is dropped by the system.
    const ssize_t n = ::recvfrom(impl_->fd, buffer.data(), buffer.size(), MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&from), &size);
    // Zero is an empty datagram and counts as received. MSG_DONTWAIT makes this fail instead of
    // blocking when the datagram poll announced is gone.
    if (n < 0) {
        return std::nullopt;
    }
    return Received{static_cast<std::size_t>(n),
                    Peer{ntohl(from.sin_addr.s_addr), ntohs(from.sin_port)}};
}

bool UdpSocket::reply_to(const Peer& to, std::string_view bytes) {
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(to.port);
    where.sin_addr.s_addr = htonl(to.ipv4);
    return ::sendto(impl_->fd, bytes.data(), bytes.size(), MSG_DONTWAIT,
                    reinterpret_cast<const sockaddr*>(&where),
                    sizeof where) == static_cast<ssize_t>(bytes.size());
}

BindResult bind_udp(const ListenAddress& address) {
    BindResult result;
    auto fail = [&](int error) {
        result.error = "cannot listen on " + address.text() + ": " + errno_text(error);
        return std::move(result);
    };
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(address.port);
    // Malformed text gives 0 without setting errno, hence the fixed EINVAL.
    if (::inet_pton(AF_INET, address.host.c_str(), &where.sin_addr) != 1) {
        return fail(EINVAL);
    }
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return fail(errno);
    }
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&where), sizeof where) != 0) {
        // Saved first, since close may overwrite errno.
        const int error = errno;
        ::close(fd);
        return fail(error);
    }
    auto impl = std::make_unique<UdpSocket::Impl>();
    impl->fd = fd;
    // make_unique cannot reach the private constructor; the friend bind_udp can.
    result.socket.reset(new UdpSocket(std::move(impl)));
    return result;
}

}  // namespace clatterbox::net
