// The rigctld client's TCP connection on Windows, through Winsock 2. Waits go through select,
// which reports a refused non-blocking connect where WSAPoll on older Windows does not.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
// After winsock2.h, which must come before windows.h.
#include <windows.h>

#include <array>
#include <string>

#include "net/tcp_stream.h"
#include "platform/error_text.h"

namespace clatterbox::net::tcp {

namespace {

// Winsock is started once for the process and left running until it ends (the UDP side starts
// it too: each start is counted, and any one is enough).
int start_winsock() {
    static const int error = [] {
        WSADATA data{};
        return ::WSAStartup(MAKEWORD(2, 2), &data);
    }();
    return error;
}

// The errors a connection to rigctld meets in the words Linux uses, so that the status reads
// the same on both systems (and Wine has no texts for Winsock's errors); the system's own text
// for the rest.
std::string reason(int error) {
    switch (error) {
        case WSAECONNREFUSED:
            return "Connection refused";
        case WSAENETUNREACH:
            return "Network is unreachable";
        case WSAEHOSTUNREACH:
            return "No route to host";
        case WSAHOST_NOT_FOUND:
        case WSANO_DATA:
            return "Name or service not known";
        case WSATRY_AGAIN:
            return "Temporary failure in name resolution";
        default:
            break;
    }
    std::string text = system_error_text(static_cast<unsigned long>(error));
    if (text.ends_with('.')) {
        text.pop_back();
    }
    return text;
}

timeval left(Clock::time_point deadline) {
    const auto us = std::chrono::ceil<std::chrono::microseconds>(deadline - Clock::now());
    const long long n = us.count() > 0 ? us.count() : 0;
    timeval t{};
    t.tv_sec = static_cast<long>(n / 1'000'000);
    t.tv_usec = static_cast<long>(n % 1'000'000);
    return t;
}

// Waits until `deadline` for `s` to be readable (or writable): true when it is, or when it has
// an error that the next call reports.
bool wait_for(SOCKET s, bool write, Clock::time_point deadline) {
    fd_set ready;
    fd_set failed;
    FD_ZERO(&ready);
    FD_ZERO(&failed);
    FD_SET(s, &ready);
    FD_SET(s, &failed);
    timeval t = left(deadline);
    return ::select(0, write ? nullptr : &ready, write ? &ready : nullptr, &failed, &t) > 0;
}

}  // namespace

Socket connect(const std::string& host, std::uint16_t port, Clock::time_point deadline,
               std::string& error) {
    if (const int e = start_winsock(); e != 0) {
        error = reason(e);
        return NO_SOCKET;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    if (const int e = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); e != 0) {
        error = reason(e);
        return NO_SOCKET;
    }
    error = "Connection refused";  // kept only if the resolver gave no address at all
    for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
        if (Clock::now() >= deadline) {
            error.clear();
            break;
        }
        const SOCKET s = ::socket(a->ai_family, a->ai_socktype, a->ai_protocol);
        if (s == INVALID_SOCKET) {
            error = reason(::WSAGetLastError());
            continue;
        }
        u_long non_blocking = 1;
        ::ioctlsocket(s, FIONBIO, &non_blocking);
        int failure = 0;
        if (::connect(s, a->ai_addr, static_cast<int>(a->ai_addrlen)) != 0) {
            failure = ::WSAGetLastError();
            if (failure == WSAEWOULDBLOCK) {
                if (!wait_for(s, true, deadline)) {
                    ::closesocket(s);
                    error.clear();
                    break;
                }
                int size = sizeof failure;
                if (::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&failure),
                                 &size) != 0) {
                    failure = ::WSAGetLastError();
                }
            }
        }
        if (failure != 0) {
            ::closesocket(s);
            error = reason(failure);
            continue;
        }
        // One short command a switch: it must go at once, not wait for more to fill a packet.
        const BOOL on = TRUE;
        ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
        ::freeaddrinfo(found);
        error.clear();
        return static_cast<Socket>(s);
    }
    ::freeaddrinfo(found);
    return NO_SOCKET;
}

Io send_all(Socket socket, std::string_view bytes, Clock::time_point deadline) {
    const auto s = static_cast<SOCKET>(socket);
    while (!bytes.empty()) {
        const int n = ::send(s, bytes.data(), static_cast<int>(bytes.size()), 0);
        if (n != SOCKET_ERROR) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (::WSAGetLastError() != WSAEWOULDBLOCK) {
            return Io::lost;
        }
        if (!wait_for(s, true, deadline)) {
            return Io::timeout;
        }
    }
    return Io::done;
}

Io receive(Socket socket, std::string& into, Clock::time_point deadline) {
    const auto s = static_cast<SOCKET>(socket);
    std::array<char, 4096> buffer;
    while (true) {
        const int n = ::recv(s, buffer.data(), static_cast<int>(buffer.size()), 0);
        if (n > 0) {
            into.append(buffer.data(), static_cast<std::size_t>(n));
            return Io::done;
        }
        if (n == 0 || ::WSAGetLastError() != WSAEWOULDBLOCK) {
            return Io::lost;
        }
        if (Clock::now() >= deadline || !wait_for(s, false, deadline)) {
            return Io::timeout;
        }
    }
}

void close(Socket socket) {
    if (socket != NO_SOCKET) {
        ::closesocket(static_cast<SOCKET>(socket));
    }
}

}  // namespace clatterbox::net::tcp
