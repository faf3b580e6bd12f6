// The rigctld client's TCP connection on POSIX sockets.
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "net/tcp_stream.h"
#include "platform/error_text.h"

namespace clatterbox::net::tcp {

namespace {

// The time left until `deadline` as poll takes it: rounded up, so that a wait never ends before
// its deadline, and 0 once it has passed.
int left_ms(Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Waits for `events` on `fd` until `deadline`: true when they came (or an error or hang-up that
// the next call reports).
bool wait_for(int fd, short events, Clock::time_point deadline) {
    while (true) {
        pollfd p{fd, events, 0};
        const int n = ::poll(&p, 1, left_ms(deadline));
        if (n > 0) {
            return true;
        }
        if (n == 0 || errno != EINTR) {
            return false;
        }
    }
}

}  // namespace

Socket connect(const std::string& host, std::uint16_t port, Clock::time_point deadline,
               std::string& error) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    if (const int e = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); e != 0) {
        error = e == EAI_SYSTEM ? errno_text(errno) : ::gai_strerror(e);
        return NO_SOCKET;
    }
    error = "Connection refused";  // kept only if the resolver gave no address at all
    for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
        if (Clock::now() >= deadline) {
            error.clear();
            break;
        }
        const int fd =
            ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            error = errno_text(errno);
            continue;
        }
        int failure = 0;
        if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
            failure = errno;
            if (failure == EINPROGRESS) {
                if (!wait_for(fd, POLLOUT, deadline)) {
                    ::close(fd);
                    error.clear();
                    break;
                }
                socklen_t size = sizeof failure;
                if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &failure, &size) != 0) {
                    failure = errno;
                }
            }
        }
        if (failure != 0) {
            ::close(fd);
            error = errno_text(failure);
            continue;
        }
        // One short command a switch: it must go at once, not wait for more to fill a packet.
        const int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        ::freeaddrinfo(found);
        error.clear();
        return fd;
    }
    ::freeaddrinfo(found);
    return NO_SOCKET;
}

Io send_all(Socket socket, std::string_view bytes, Clock::time_point deadline) {
    const int fd = static_cast<int>(socket);
    while (!bytes.empty()) {
        // MSG_NOSIGNAL: a rigctld that went away gives EPIPE here, never SIGPIPE.
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            return Io::lost;
        }
        if (!wait_for(fd, POLLOUT, deadline)) {
            return Io::timeout;
        }
    }
    return Io::done;
}

Io receive(Socket socket, std::string& into, Clock::time_point deadline) {
    const int fd = static_cast<int>(socket);
    std::array<char, 4096> buffer;
    while (true) {
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (n > 0) {
            into.append(buffer.data(), static_cast<std::size_t>(n));
            return Io::done;
        }
        if (n == 0) {
            return Io::lost;  // the other side closed
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            return Io::lost;
        }
        if (Clock::now() >= deadline || !wait_for(fd, POLLIN, deadline)) {
            return Io::timeout;
        }
    }
}

void close(Socket socket) {
    if (socket != NO_SOCKET) {
        ::close(static_cast<int>(socket));
    }
}

}  // namespace clatterbox::net::tcp
