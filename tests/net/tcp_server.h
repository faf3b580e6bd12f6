// A rigctld stand-in for tests: a TCP server on the loopback interface, in a thread of its own,
// that answers each line it reads as the test's script says (whole answers, answers in pieces
// with pauses between, nothing, a close or a reset in the middle) and keeps every byte it read.
// POSIX sockets on Linux, Winsock 2 on Windows.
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
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace clatterbox::test {

// One step of an answer: a pause, then bytes, then perhaps the end of the connection.
struct Piece {
    enum class End { none, close, reset };
    std::string bytes;
    std::chrono::milliseconds pause{0};
    End end = End::none;
};

class TcpServer {
  public:
    // What to do with each line read (without its "\n"): the pieces, in order.
    using Script = std::function<std::vector<Piece>(const std::string& line)>;

    // Listens on 127.0.0.1 (or ::1 with `ipv6`) on a port the system picks. With `greeting`,
    // the pieces of it are played to each connection as soon as it is accepted, before any line.
    explicit TcpServer(Script script, bool ipv6 = false, std::vector<Piece> greeting = {})
        : script_(std::move(script)), greeting_(std::move(greeting)) {
#ifdef _WIN32
        WSADATA data{};
        if (::WSAStartup(MAKEWORD(2, 2), &data) != 0) {
            return;
        }
#endif
        listener_ = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, IPPROTO_TCP);
        if (listener_ == NO_SOCKET) {
            return;
        }
        sockaddr_storage where{};
        socklen_t size = 0;
        if (ipv6) {
            auto* a = reinterpret_cast<sockaddr_in6*>(&where);
            a->sin6_family = AF_INET6;
            a->sin6_addr = in6addr_loopback;
            size = sizeof *a;
        } else {
            auto* a = reinterpret_cast<sockaddr_in*>(&where);
            a->sin_family = AF_INET;
            a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            size = sizeof *a;
        }
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&where), size) != 0 ||
            ::listen(listener_, 4) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&where), &size) != 0) {
            close_socket(listener_);
            return;
        }
        port_ = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6*>(&where)->sin6_port
                           : reinterpret_cast<sockaddr_in*>(&where)->sin_port);
        thread_ = std::thread([this] { run(); });
    }

    ~TcpServer() {
        stop_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
        close_socket(listener_);
    }
    TcpServer(const TcpServer&) = delete;
    TcpServer& operator=(const TcpServer&) = delete;

    // 0 when the server could not listen.
    std::uint16_t port() const {
        return port_;
    }

    // Every byte read so far, over all connections.
    std::string received() const {
        std::lock_guard lock(mutex_);
        return received_;
    }
    // How many connections were accepted.
    int connections() const {
        return connections_;
    }

  private:
#ifdef _WIN32
    using Socket = SOCKET;
    using socklen_t = int;
    static constexpr Socket NO_SOCKET = INVALID_SOCKET;
#else
    using Socket = int;
    static constexpr Socket NO_SOCKET = -1;
#endif

    static void close_socket(Socket& s) {
        if (s == NO_SOCKET) {
            return;
        }
#ifdef _WIN32
        ::closesocket(s);
#else
        ::close(s);
#endif
        s = NO_SOCKET;
    }

    // Readable within 20 ms: short enough for the destructor's stop to be seen soon.
    static bool readable(Socket s) {
#ifdef _WIN32
        WSAPOLLFD p{s, POLLRDNORM, 0};
        return ::WSAPoll(&p, 1, 20) > 0;
#else
        pollfd p{s, POLLIN, 0};
        return ::poll(&p, 1, 20) > 0;
#endif
    }

    void run() {
        while (!stop_) {
            if (!readable(listener_)) {
                continue;
            }
            Socket c = ::accept(listener_, nullptr, nullptr);
            if (c == NO_SOCKET) {
                continue;
            }
            ++connections_;
            serve(c);
            close_socket(c);
        }
    }

    // False when the pieces ended the connection.
    bool play(Socket& c, const std::vector<Piece>& pieces) {
        for (const Piece& p : pieces) {
            std::this_thread::sleep_for(p.pause);
            if (!p.bytes.empty()) {
                ::send(c, p.bytes.data(), static_cast<int>(p.bytes.size()), 0);
            }
            if (p.end == Piece::End::reset) {
                // A linger of 0 makes the close a reset (RST) instead of an orderly end (FIN).
                linger l{};
                l.l_onoff = 1;
                l.l_linger = 0;
                ::setsockopt(c, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&l), sizeof l);
            }
            if (p.end != Piece::End::none) {
                close_socket(c);
                return false;
            }
        }
        return true;
    }

    void serve(Socket& c) {
        if (!play(c, greeting_)) {
            return;
        }
        std::string line;
        while (!stop_) {
            if (!readable(c)) {
                continue;
            }
            std::array<char, 512> buffer{};
            const auto n = ::recv(c, buffer.data(), static_cast<int>(buffer.size()), 0);
            if (n <= 0) {
                return;
            }
            {
                std::lock_guard lock(mutex_);
                received_.append(buffer.data(), static_cast<std::size_t>(n));
            }
            for (int i = 0; i < static_cast<int>(n); ++i) {
                if (buffer[i] != '\n') {
                    line += buffer[i];
                    continue;
                }
                if (!play(c, script_(line))) {
                    return;
                }
                line.clear();
            }
        }
    }

    Script script_;
    std::vector<Piece> greeting_;
    Socket listener_ = NO_SOCKET;
    std::uint16_t port_ = 0;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    mutable std::mutex mutex_;
    std::string received_;
};

}  // namespace clatterbox::test
