// The few calls of a TCP connection that the rigctld client needs, with deadlines instead of
// blocking: one side per system (tcp_stream_linux.cpp on POSIX sockets, tcp_stream_windows.cpp on
// Winsock 2). The socket is non-blocking from connect to close, so that no call waits past its
// deadline, and writes never raise SIGPIPE.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace clatterbox::net::tcp {

using Clock = std::chrono::steady_clock;
// A socket (an int on POSIX, a SOCKET on Windows); NO_SOCKET: none.
using Socket = std::intptr_t;
inline constexpr Socket NO_SOCKET = -1;

// What a send or receive came to: `lost` is the end of the connection (EOF, reset, a broken
// pipe or any other error), after which the socket is only good for close.
enum class Io { done, timeout, lost };

// Connects to `host` (a name or a numeric address) on `port` before `deadline`, trying each
// address the resolver gives in turn, with TCP_NODELAY set. NO_SOCKET on failure, with `error`
// the system's reason ("Connection refused", the resolver's text), or empty when the deadline
// passed first. The resolver has no deadline of its own: a name that needs a DNS server may
// take longer than `deadline` allows (numeric addresses and names in /etc/hosts do not).
Socket connect(const std::string& host, std::uint16_t port, Clock::time_point deadline,
               std::string& error);

// Sends all of `bytes` before `deadline`.
Io send_all(Socket socket, std::string_view bytes, Clock::time_point deadline);

// Waits until `deadline` for bytes and appends those that came to `into`; with a deadline in the
// past, takes only what is already there.
Io receive(Socket socket, std::string& into, Clock::time_point deadline);

void close(Socket socket);

}  // namespace clatterbox::net::tcp
