// The listening address as the user writes it, and a sender's as a note shows it, the same on
// every system.
#include <charconv>
#include <string>
#include <utility>

#include "net/udp_socket.h"

namespace clatterbox::net {

namespace {

// Four decimal parts from 0 to 255, without signs, blanks or leading zeros that could be read
// as octal: the form every system's inet_pton takes alike.
bool is_ipv4(std::string_view text) {
    int parts = 0;
    std::size_t at = 0;
    while (true) {
        const std::size_t dot = text.find('.', at);
        const std::string_view part =
            text.substr(at, dot == std::string_view::npos ? dot : dot - at);
        if (part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0')) {
            return false;
        }
        int value = 0;
        const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
        if (ec != std::errc() || end != part.data() + part.size() || value > 255) {
            return false;
        }
        ++parts;
        if (dot == std::string_view::npos) {
            return parts == 4;
        }
        at = dot + 1;
    }
}

// A datagram's destination, not one of this machine's addresses: the limited broadcast and the
// multicast groups (224.0.0.0 to 239.255.255.255). Binding to them either fails with a reason
// that does not say why or, on some systems, listens where no logger's datagram comes.
const char* not_a_machine_address(std::string_view host) {
    if (host == "255.255.255.255") {
        return "broadcast";
    }
    int first = 0;
    std::from_chars(host.data(), host.data() + host.size(), first);
    return first >= 224 && first <= 239 ? "multicast" : nullptr;
}

}  // namespace

std::string ListenAddress::text() const {
    return host + ":" + std::to_string(port);
}

std::string Peer::text() const {
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8) {
        out += std::to_string((ipv4 >> shift) & 0xFF);
        out += shift > 0 ? '.' : ':';
    }
    return out + std::to_string(port);
}

ParsedAddress parse_listen_address(std::string_view text) {
    ParsedAddress result;
    std::string_view host = DEFAULT_LISTEN.host;
    std::string_view port_text = text;
    if (const auto colon = text.rfind(':'); colon != std::string_view::npos) {
        host = text.substr(0, colon);
        port_text = text.substr(colon + 1);
        if (!is_ipv4(host)) {
            // Built in a new string, piece by piece: GCC 12 at -O3 warns falsely (-Wrestrict)
            // on a literal put in front of or assigned to a std::string.
            std::string error(1, '"');
            error.append(host).append("\" is not an IPv4 address such as 127.0.0.1");
            result.error = std::move(error);
            return result;
        }
        if (const char* kind = not_a_machine_address(host)) {
            std::string error(host);
            error.append(" is a ").append(kind).append(
                " address: give this machine's address or 127.0.0.1");
            result.error = std::move(error);
            return result;
        }
    }
    unsigned port = 0;
    const char* end = port_text.data() + port_text.size();
    const auto [ptr, ec] = std::from_chars(port_text.data(), end, port);
    if (port_text.empty() || ec != std::errc() || ptr != end || port < 1 || port > 65535) {
        std::string error("the port must be a number from 1 to 65535, not \"");
        error.append(port_text).append("\"");
        result.error = std::move(error);
        return result;
    }
    result.address = ListenAddress{std::string(host), static_cast<std::uint16_t>(port)};
    return result;
}

}  // namespace clatterbox::net
