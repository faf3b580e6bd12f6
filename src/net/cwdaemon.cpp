// The parser of cwdaemon's datagrams: text, or ESC with a letter and a value.
#include "net/cwdaemon.h"

#include <algorithm>
#include <cstdint>
#include <optional>

namespace clatterbox::cwdaemon {

namespace {

// Digits beyond this are only counted as "too large": no documented range comes near it, and the
// sum below can then never overflow.
constexpr std::int64_t NUMBER_CAP = 1'000'000'000;

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The value as cwdaemon reads a number (see parse_request); none when it is not one. Magnitudes
// above NUMBER_CAP come back as NUMBER_CAP, with their sign.
std::optional<std::int64_t> read_number(std::string_view value) {
    std::size_t i = 0;
    while (i < value.size() && is_blank(value[i])) {
        ++i;
    }
    bool negative = false;
    if (i < value.size() && (value[i] == '+' || value[i] == '-')) {
        negative = value[i] == '-';
        ++i;
    }
    if (i == value.size()) {
        return std::nullopt;
    }
    std::int64_t magnitude = 0;
    for (; i < value.size(); ++i) {
        const char c = value[i];
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        magnitude = magnitude * 10 + (c - '0');
        if (magnitude > NUMBER_CAP) {
            magnitude = NUMBER_CAP;
        }
    }
    return negative ? -magnitude : magnitude;
}

// A number request: `make` with the value when it is a number within `range`, else Malformed
// with one of the two reasons.
template <typename Make>
Request number_request(std::string_view value, IntRange range, std::string_view not_a_number,
                       std::string_view out_of_range, Make make) {
    const std::optional<std::int64_t> number = read_number(value);
    if (!number) {
        return Malformed{not_a_number};
    }
    if (*number < range.min || *number > range.max) {
        return Malformed{out_of_range};
    }
    return make(static_cast<int>(*number));
}

Request escaped_request(char letter, std::string_view value) {
    switch (letter) {
        case '0':
            return Reset{};
        case '2':
            return number_request(value, WPM_RANGE, "speed: not a whole number",
                                  "speed: outside 4 to 60 wpm", [](int v) { return SetSpeed{v}; });
        case '3':
            return number_request(value, TONE_RANGE, "tone: not a whole number",
                                  "tone: outside 0 to 4000 Hz", [](int v) { return SetTone{v}; });
        case '4':
            return Abort{};
        case '5':
            return Exit{};
        case '6':
            return Unsupported{UnsupportedKind::word_mode};
        case '7':
            return number_request(value, WEIGHTING_RANGE, "weighting: not a whole number",
                                  "weighting: outside -50 to 50",
                                  [](int v) { return SetWeighting{v}; });
        case '8':
            // cwdaemon refuses an empty device name and keeps the device it has.
            if (value.empty()) {
                return Malformed{"keying device: no name"};
            }
            return Unsupported{UnsupportedKind::keying_device};
        case '9':
            return Unsupported{UnsupportedKind::port};
        case 'a':
            return number_request(value, SWITCH_RANGE, "PTT: not 0 or 1", "PTT: not 0 or 1",
                                  [](int v) { return SetPtt{v == 1}; });
        case 'b':
            return number_request(value, SWITCH_RANGE, "SSB way: not 0 or 1", "SSB way: not 0 or 1",
                                  [](int) { return Unsupported{UnsupportedKind::ssb_way}; });
        case 'c':
            return number_request(value, TUNE_RANGE, "tune: not a whole number",
                                  "tune: outside 0 to 10 s", [](int v) { return Tune{v}; });
        case 'd':
            // The one documented exception: too large a delay is clipped to 50 ms, not refused.
            return number_request(
                value, IntRange{0, static_cast<int>(NUMBER_CAP)}, "PTT delay: not a whole number",
                "PTT delay: negative",
                [](int v) { return SetPttDelay{std::min(v, PTT_DELAY_RANGE.max)}; });
        case 'e':
            // The documentation gives no syntax for the band index beyond two examples.
            return Unsupported{UnsupportedKind::band_switch};
        case 'f':
            if (value.size() != 1 || std::string_view("coapns").find(value[0]) == value.npos) {
                return Malformed{"sound system: not one of c, o, a, p, n, s"};
            }
            return Unsupported{UnsupportedKind::sound_system};
        case 'g':
            return number_request(value, VOLUME_RANGE, "volume: not a whole number",
                                  "volume: outside 0 to 100 %", [](int v) { return SetVolume{v}; });
        case 'h': {
            std::string reply = "h";
            reply.append(value);
            reply += "\r\n";
            return ReplyRequest{std::move(reply)};
        }
        default:
            return Malformed{"unknown request"};
    }
}

}  // namespace

Request parse_request(std::string_view datagram) {
    datagram = datagram.substr(0, MAX_DATAGRAM);
    datagram = datagram.substr(0, datagram.find('\0'));
    while (!datagram.empty() && (datagram.back() == '\n' || datagram.back() == '\r')) {
        datagram.remove_suffix(1);
    }
    if (datagram.empty()) {
        return Empty{};
    }
    if (datagram[0] == ESC) {
        if (datagram.size() == 1) {
            return Malformed{"ESC without a request"};
        }
        return escaped_request(datagram[1], datagram.substr(2));
    }
    const std::size_t caret = datagram.find('^');
    if (caret == datagram.npos) {
        return SendText{std::string(datagram), false};
    }
    return SendText{std::string(datagram.substr(0, caret)), true};
}

std::string caret_reply(std::string_view text) {
    std::string reply(text);
    reply += "\r\n";
    return reply;
}

std::string_view unsupported_name(UnsupportedKind kind) {
    switch (kind) {
        case UnsupportedKind::word_mode:
            return "word mode (<ESC>6)";
        case UnsupportedKind::keying_device:
            return "keying device (<ESC>8)";
        case UnsupportedKind::port:
            return "network port (<ESC>9)";
        case UnsupportedKind::ssb_way:
            return "SSB way (<ESC>b)";
        case UnsupportedKind::band_switch:
            return "band switch (<ESC>e)";
        case UnsupportedKind::sound_system:
            return "sound system (<ESC>f)";
    }
    return "unknown";
}

}  // namespace clatterbox::cwdaemon
