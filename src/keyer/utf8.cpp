// UTF-8 checked a byte at a time, written, and stepped back over.
#include "keyer/utf8.h"

namespace clatterbox {

// Between calls left_ holds how many continuation bytes are still due, and low_ and high_ the
// range the next one must lie in; at 0 the byte is taken as a lead.
Utf8Validator::Step Utf8Validator::feed(unsigned char byte) noexcept {
    if (left_ == 0) {
        const Utf8Lead lead = utf8_lead(byte);
        if (lead.length == 0) {
            return Step::REFUSED;
        }
        left_ = static_cast<std::uint8_t>(lead.length - 1);
        low_ = lead.second_low;
        high_ = lead.second_high;
        return left_ == 0 ? Step::COMPLETE : Step::OPEN;
    }
    // The sequence is dropped, and this byte is not tried as a lead here; that takes another feed.
    if (byte < low_ || byte > high_) {
        left_ = 0;
        return Step::REFUSED;
    }
    low_ = 0x80;  // only the second byte has a narrower range
    high_ = 0xBF;
    --left_;
    return left_ == 0 ? Step::COMPLETE : Step::OPEN;
}

// Writes up to four bytes without a terminator, so out needs room for four.
std::size_t encode_utf8(char32_t ch, char* out) noexcept {
    // Surrogates and values above Unicode, such as the queue's prosign items, are written as
    // U+FFFD.
    if (ch > 0x10FFFF || (ch >= 0xD800 && ch <= 0xDFFF)) {
        ch = 0xFFFD;
    }
    if (ch < 0x80) {
        out[0] = static_cast<char>(ch);
        return 1;
    }
    if (ch < 0x800) {
        out[0] = static_cast<char>(0xC0 | (ch >> 6));
        out[1] = static_cast<char>(0x80 | (ch & 0x3F));
        return 2;
    }
    if (ch < 0x10000) {
        // Example: U+20AC becomes E2 82 AC.
        out[0] = static_cast<char>(0xE0 | (ch >> 12));
        out[1] = static_cast<char>(0x80 | ((ch >> 6) & 0x3F));
        out[2] = static_cast<char>(0x80 | (ch & 0x3F));
        return 3;
    }
    out[0] = static_cast<char>(0xF0 | (ch >> 18));
    out[1] = static_cast<char>(0x80 | ((ch >> 12) & 0x3F));
    out[2] = static_cast<char>(0x80 | ((ch >> 6) & 0x3F));
    out[3] = static_cast<char>(0x80 | (ch & 0x3F));
    return 4;
}

void append_utf8(std::string& out, char32_t ch) {
    char bytes[4];
    out.append(bytes, encode_utf8(ch, bytes));
}

std::size_t last_utf8_char_length(std::string_view text) noexcept {
    std::size_t length = 0;
    // Stops after three continuation bytes, the most a character has; the lead is then counted in
    // the return, unless the text ran out first. Empty text gives 0.
    while (length < text.size() && length < 3 &&
           is_utf8_continuation(text[text.size() - 1 - length])) {
        ++length;
    }
    return length < text.size() ? length + 1 : length;
}

}  // namespace clatterbox
