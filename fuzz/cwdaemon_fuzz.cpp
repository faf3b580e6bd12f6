// libFuzzer target for the cwdaemon request parser: a datagram of any bytes and any length must
// never crash it, it reads only the first MAX_DATAGRAM bytes up to a NUL, what it hands on is
// bounded by them and taken from them, every value it accepts is within its documented range (PTT
// goes the way its value says), and the same bytes always give the same request.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "net/cwdaemon.h"

namespace {

namespace cw = clatterbox::cwdaemon;

[[noreturn]] void fail(const char* what, std::string_view datagram) {
    std::fprintf(stderr, "cwdaemon_fuzz: %s\ndatagram (%zu bytes):", what, datagram.size());
    for (const char c : datagram.substr(0, 2 * cw::MAX_DATAGRAM)) {
        std::fprintf(stderr, " %02x", static_cast<unsigned char>(c));
    }
    std::fprintf(stderr, "\n");
    std::abort();
}

bool within(int value, cw::IntRange range) {
    return value >= range.min && value <= range.max;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view datagram(reinterpret_cast<const char*>(data), size);
    const cw::Request request = cw::parse_request(datagram);

    // The same bytes in another buffer, and only the bytes that are read, give the same request.
    const std::string copy(datagram);
    if (!(cw::parse_request(copy) == request)) {
        fail("the same bytes gave another request", datagram);
    }
    const std::string_view head = datagram.substr(0, cw::MAX_DATAGRAM);
    if (!(cw::parse_request(head) == request)) {
        fail("bytes past the maximum changed the request", datagram);
    }
    // The datagram ends at its first NUL: what follows it changes nothing.
    const std::string_view read = head.substr(0, head.find('\0'));
    if (!(cw::parse_request(read) == request)) {
        fail("bytes past a NUL changed the request", datagram);
    }

    if (const auto* text = std::get_if<cw::SendText>(&request)) {
        if (text->text.size() > cw::MAX_DATAGRAM) {
            fail("text longer than the maximum", datagram);
        }
        if (read.substr(0, text->text.size()) != text->text) {
            fail("text that is not the start of the datagram", datagram);
        }
        if (text->text.empty() && !text->reply_when_keyed) {
            fail("empty text instead of Empty", datagram);
        }
        if (cw::caret_reply(text->text).size() > cw::MAX_DATAGRAM + 2) {
            fail("caret reply longer than the text and CR LF", datagram);
        }
    } else if (const auto* reply = std::get_if<cw::ReplyRequest>(&request)) {
        // "h" and what follows ESC h, then CR LF, never more than the datagram held.
        const std::string_view r = reply->reply;
        if (r.size() < 3 || r.size() > cw::MAX_DATAGRAM + 1 || r[0] != 'h' ||
            r.substr(r.size() - 2) != "\r\n" ||
            read.substr(1, r.size() - 2) != r.substr(0, r.size() - 2)) {
            fail("reply that is not the datagram's own text", datagram);
        }
    } else if (const auto* speed = std::get_if<cw::SetSpeed>(&request)) {
        if (!within(speed->wpm, cw::WPM_RANGE)) {
            fail("speed out of range", datagram);
        }
    } else if (const auto* tone = std::get_if<cw::SetTone>(&request)) {
        if (!within(tone->hz, cw::TONE_RANGE)) {
            fail("tone out of range", datagram);
        }
    } else if (const auto* weighting = std::get_if<cw::SetWeighting>(&request)) {
        if (!within(weighting->weighting, cw::WEIGHTING_RANGE)) {
            fail("weighting out of range", datagram);
        }
    } else if (const auto* volume = std::get_if<cw::SetVolume>(&request)) {
        if (!within(volume->percent, cw::VOLUME_RANGE)) {
            fail("volume out of range", datagram);
        }
    } else if (const auto* ptt = std::get_if<cw::SetPtt>(&request)) {
        // Its value is the datagram's last digit before the line ends: only 1 is on.
        const std::size_t last = read.find_last_not_of("\r\n");
        if (ptt->on != (last != read.npos && read[last] == '1')) {
            fail("PTT switched the other way than its value says", datagram);
        }
    } else if (const auto* tune = std::get_if<cw::Tune>(&request)) {
        if (!within(tune->seconds, cw::TUNE_RANGE)) {
            fail("tune out of range", datagram);
        }
    } else if (const auto* delay = std::get_if<cw::SetPttDelay>(&request)) {
        if (!within(delay->ms, cw::PTT_DELAY_RANGE)) {
            fail("PTT delay out of range", datagram);
        }
    } else if (const auto* unsupported = std::get_if<cw::Unsupported>(&request)) {
        if (cw::unsupported_name(unsupported->kind) == "unknown") {
            fail("an unsupported request without a name", datagram);
        }
    } else if (const auto* malformed = std::get_if<cw::Malformed>(&request)) {
        if (malformed->reason.empty()) {
            fail("a malformed request without a reason", datagram);
        }
    }
    // Everything but text and line ends is a request: it starts with ESC.
    const bool is_text = std::holds_alternative<cw::SendText>(request);
    const bool is_empty = std::holds_alternative<cw::Empty>(request);
    if (!is_text && !is_empty && (read.empty() || read[0] != cw::ESC)) {
        fail("a request from a datagram without ESC", datagram);
    }
    if (is_text && !read.empty() && read[0] == cw::ESC) {
        fail("text from a datagram that starts with ESC", datagram);
    }
    return 0;
}
