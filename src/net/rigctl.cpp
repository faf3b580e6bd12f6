// rigctld's address as the user writes it, and the PTT command's exchange over the connection:
// the same on every system, over tcp_stream.h.
#include "net/rigctl.h"

#include <charconv>
#include <utility>

#include "net/tcp_stream.h"

namespace clatterbox::net {

namespace {

// rigctld's answers are a few bytes; a line longer than this is not one, and what it holds is
// dropped as it comes so that a babbling peer cannot fill the memory.
constexpr std::size_t MAX_LINE = 1024;

const char* const LOST = "connection lost";

std::optional<std::uint16_t> parse_port(std::string_view text) {
    unsigned port = 0;
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, port);
    if (text.empty() || ec != std::errc() || ptr != end || port < 1 || port > 65535) {
        return std::nullopt;
    }
    return static_cast<std::uint16_t>(port);
}

// A host is passed to the resolver as it is; blanks and brackets are never part of one.
bool plausible_host(std::string_view host) {
    return !host.empty() && host.find_first_of(" \t\r\n[]/") == host.npos;
}

// "no answer within 1 s", or "… 250 ms" for a timeout that is not whole seconds.
std::string no_answer(std::chrono::milliseconds timeout) {
    if (timeout.count() % 1000 == 0) {
        return "no answer within " + std::to_string(timeout.count() / 1000) + " s";
    }
    return "no answer within " + std::to_string(timeout.count()) + " ms";
}

}  // namespace

std::string RigAddress::text() const {
    if (host.find(':') != std::string::npos) {
        return "[" + host + "]:" + std::to_string(port);
    }
    return host + ":" + std::to_string(port);
}

std::optional<RigAddress> parse_rig_address(std::string_view text) {
    std::string_view host;
    std::string_view port;
    if (text.starts_with('[')) {
        const std::size_t close = text.find("]:");
        if (close == text.npos) {
            return std::nullopt;
        }
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
        if (host.find(':') == host.npos) {
            return std::nullopt;  // brackets are for IPv6 addresses only
        }
    } else if (const std::size_t colon = text.find(':'); colon != text.npos) {
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
        if (port.find(':') != port.npos) {
            return std::nullopt;  // an IPv6 address without brackets: where would its port be?
        }
    } else {
        host = "127.0.0.1";
        port = text;
    }
    const std::optional<std::uint16_t> number = parse_port(port);
    if (!number || !plausible_host(host)) {
        return std::nullopt;
    }
    return RigAddress{std::string(host), *number};
}

std::optional<RigctlClient> RigctlClient::connect(const RigAddress& address,
                                                  std::chrono::milliseconds timeout,
                                                  std::string& error) {
    const auto deadline = tcp::Clock::now() + timeout;
    const tcp::Socket socket = tcp::connect(address.host, address.port, deadline, error);
    if (socket == tcp::NO_SOCKET) {
        if (error.empty()) {
            error = no_answer(timeout);
        }
        return std::nullopt;
    }
    return RigctlClient(socket);
}

RigctlClient::RigctlClient(std::intptr_t socket) noexcept : socket_(socket) {}

RigctlClient::RigctlClient(RigctlClient&& other) noexcept
    : socket_(std::exchange(other.socket_, tcp::NO_SOCKET)), pending_(std::move(other.pending_)) {}

RigctlClient& RigctlClient::operator=(RigctlClient&& other) noexcept {
    if (this != &other) {
        tcp::close(socket_);
        socket_ = std::exchange(other.socket_, tcp::NO_SOCKET);
        pending_ = std::move(other.pending_);
    }
    return *this;
}

RigctlClient::~RigctlClient() {
    tcp::close(socket_);
}

std::optional<std::string> RigctlClient::set_ptt(bool on, std::chrono::milliseconds timeout) {
    if (socket_ == tcp::NO_SOCKET) {
        return LOST;
    }
    const auto deadline = tcp::Clock::now() + timeout;
    auto give_up = [&](tcp::Io io) -> std::optional<std::string> {
        // The answer may still come later, and would then be read as the next command's: the
        // connection cannot be trusted any more.
        tcp::close(socket_);
        socket_ = tcp::NO_SOCKET;
        pending_.clear();
        return io == tcp::Io::timeout ? no_answer(timeout) : LOST;
    };

    // What came before the command cannot be its answer (an earlier answer's duplicate, a line of
    // extended mode after it): taken off the socket and dropped. A connection closed meanwhile is
    // found here, before the command is written into it.
    tcp::Io io = tcp::Io::done;
    while ((io = tcp::receive(socket_, pending_, tcp::Clock::time_point{})) == tcp::Io::done) {
        pending_.clear();
    }
    pending_.clear();
    if (io == tcp::Io::lost) {
        return give_up(io);
    }

    if (io = tcp::send_all(socket_, on ? "T 1\n" : "T 0\n", deadline); io != tcp::Io::done) {
        return give_up(io);
    }
    bool in_long_line = false;  // dropping the rest of a line longer than MAX_LINE
    while (true) {
        std::size_t end;
        while ((end = pending_.find('\n')) != std::string::npos) {
            std::string line = pending_.substr(0, end);
            pending_.erase(0, end + 1);
            if (std::exchange(in_long_line, false)) {
                continue;
            }
            if (!line.empty() && line.back() == '\r') {
                line.pop_back();
            }
            // Extended mode names the command and its values on lines before the answer.
            if (line.starts_with("RPRT ")) {
                if (line == "RPRT 0") {
                    return std::nullopt;
                }
                return line;
            }
        }
        if (pending_.size() > MAX_LINE) {
            pending_.clear();
            in_long_line = true;
        }
        if (io = tcp::receive(socket_, pending_, deadline); io != tcp::Io::done) {
            return give_up(io);
        }
    }
}

}  // namespace clatterbox::net
