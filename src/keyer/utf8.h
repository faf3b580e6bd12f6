// UTF-8 as every part of the program reads and writes it: the well-formed byte sequences of the
// Unicode Standard (no overlong forms, no surrogates, nothing above U+10FFFF). Decoding reads
// ill-formed text in maximal subparts: the longest start of a well-formed sequence, or one byte
// when the byte cannot start one, each counting as one ill-formed character. The window's typing
// buffer only counts and steps back by lead bytes (the last two functions), which agrees with
// decoding on well-formed text. Allocation-free apart from append_utf8, callable from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace clatterbox {

// What a sequence's first byte allows: its length in bytes (0 when the byte never starts a
// character, a continuation byte, C0, C1 or F5 to FF) and the range of its second byte, which
// keeps out overlong forms (after E0 and F0), surrogates (after ED) and values above U+10FFFF
// (after F4). Every later byte is a continuation byte, 80 to BF.
struct Utf8Lead {
    std::uint8_t length = 0;
    unsigned char second_low = 0x80;
    unsigned char second_high = 0xBF;
};

constexpr Utf8Lead utf8_lead(unsigned char byte) noexcept {
    Utf8Lead lead;
    if (byte < 0x80) {
        lead.length = 1;
    } else if (byte >= 0xC2 && byte <= 0xDF) {
        lead.length = 2;
    } else if (byte >= 0xE0 && byte <= 0xEF) {
        lead.length = 3;
        if (byte == 0xE0) {
            lead.second_low = 0xA0;
        } else if (byte == 0xED) {
            lead.second_high = 0x9F;
        }
    } else if (byte >= 0xF0 && byte <= 0xF4) {
        lead.length = 4;
        if (byte == 0xF0) {
            lead.second_low = 0x90;
        } else if (byte == 0xF4) {
            lead.second_high = 0x8F;
        }
    }
    return lead;
}

// One character read from the start of a text.
struct Utf8Decoded {
    std::optional<char32_t> scalar;  // none: an ill-formed subpart
    std::size_t length = 0;          // bytes read: the character's or the subpart's, at least 1
};

// Reads the character at the start of `text`, which is not empty. Never reads past the text's
// end: a sequence cut off there is an ill-formed subpart of the bytes present. Defined here so
// that prepare_text's loop over a large paste keeps it inline.
inline Utf8Decoded decode_utf8(std::string_view text) noexcept {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char first = byte(0);
    const Utf8Lead lead = utf8_lead(first);
    if (lead.length <= 1) {
        return {lead.length == 1 ? std::optional<char32_t>(first) : std::nullopt, 1};
    }
    // The payload bits of the first byte: 5, 4 or 3 of them.
    char32_t value = first & (0x7Fu >> lead.length);
    std::size_t len = 1;
    for (; len < lead.length; ++len) {
        if (len >= text.size()) {
            return {std::nullopt, len};  // cut off by the end of the text
        }
        const unsigned char b = byte(len);
        const bool second = len == 1;
        if (b < (second ? lead.second_low : 0x80) || b > (second ? lead.second_high : 0xBF)) {
            return {std::nullopt, len};  // the byte that does not fit starts afresh
        }
        value = (value << 6) | (b & 0x3Fu);
    }
    return {value, len};
}

// Checks UTF-8 fed one byte at a time, for a reader that never holds the whole text. Each byte
// either completes a character, leaves one open, or is refused; a refused byte is the first that
// is not part of a well-formed sequence (a byte that cannot start one, or one that cannot follow
// the bytes open before it), after which the validator starts afresh with the next byte.
class Utf8Validator {
  public:
    enum class Step { COMPLETE, OPEN, REFUSED };

    Step feed(unsigned char byte) noexcept;

  private:
    std::uint8_t left_ = 0;  // continuation bytes still to come
    unsigned char low_ = 0x80;
    unsigned char high_ = 0xBF;
};

// Writes the UTF-8 of `ch` into `out`, which has room for 4 bytes, and returns the number of
// bytes written. A value that is no Unicode scalar (a surrogate or above U+10FFFF) is written as
// U+FFFD.
std::size_t encode_utf8(char32_t ch, char* out) noexcept;

// Appends the UTF-8 of `ch` to `out`, as encode_utf8 writes it.
void append_utf8(std::string& out, char32_t ch);

// Whether `byte` continues a multi-byte sequence (10xxxxxx). In well-formed text the other bytes
// are one per character, so counting them counts characters without decoding.
constexpr bool is_utf8_continuation(char byte) noexcept {
    return (static_cast<unsigned char>(byte) & 0xC0) == 0x80;
}

// The length of the last character of `text`, found from its end: up to three continuation bytes
// and the byte before them; 0 for an empty text. Exact for well-formed text; of other text it
// takes at most four bytes, so a run of stray continuation bytes goes four at a time.
std::size_t last_utf8_char_length(std::string_view text) noexcept;

}  // namespace clatterbox
