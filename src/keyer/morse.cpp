// The Morse code table and text preparation: white-space folding and code lookup.
#include "keyer/morse.h"

#include <array>
#include <cstdint>

#include "keyer/utf8.h"

namespace clatterbox {

namespace {

// Indexed by code point minus 33, from '!' (U+0021) to '_' (U+005F); empty = no code.
constexpr std::array<std::string_view, 63> CODE_TABLE = {
    "-.-.--",   // !
    ".-..-.",   // "
    "",         // #
    "...-..-",  // $
    "",         // %
    ".-...",    // &
    ".----.",   // '
    "-.--.",    // (
    "-.--.-",   // )
    "",         // *
    ".-.-.",    // +
    "--..--",   // ,
    "-....-",   // -
    ".-.-.-",   // .
    "-..-.",    // /
    "-----",    // 0
    ".----",    // 1
    "..---",    // 2
    "...--",    // 3
    "....-",    // 4
    ".....",    // 5
    "-....",    // 6
    "--...",    // 7
    "---..",    // 8
    "----.",    // 9
    "---...",   // :
    "-.-.-.",   // ;
    "",         // <
    "-...-",    // =
    "",         // >
    "..--..",   // ?
    ".--.-.",   // @
    ".-",       // A
    "-...",     // B
    "-.-.",     // C
    "-..",      // D
    ".",        // E
    "..-.",     // F
    "--.",      // G
    "....",     // H
    "..",       // I
    ".---",     // J
    "-.-",      // K
    ".-..",     // L
    "--",       // M
    "-.",       // N
    "---",      // O
    ".--.",     // P
    "--.-",     // Q
    ".-.",      // R
    "...",      // S
    "-",        // T
    "..-",      // U
    "...-",     // V
    ".--",      // W
    "-..-",     // X
    "-.--",     // Y
    "--..",     // Z
    "",         // [
    "",         // backslash
    "",         // ]
    "",         // ^
    "..--.-",   // _
};

bool is_white_space(char32_t cp) noexcept {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
           cp == 0x205F || cp == 0x3000;
}

// What an ASCII byte becomes: white space, a sendable character (letters in upper case), or
// nothing. Built once from the same rules as the general path, so the two cannot disagree.
enum class AsciiKind : std::uint8_t { DROPPED, SPACE, SENDABLE };

struct AsciiEntry {
    AsciiKind kind = AsciiKind::DROPPED;
    char32_t ch = 0;
};

constexpr std::array<AsciiEntry, 128> make_ascii_table() {
    std::array<AsciiEntry, 128> table{};
    for (char32_t c = 0; c < 128; ++c) {
        if ((c >= 0x09 && c <= 0x0D) || c == 0x20) {
            table[c] = {AsciiKind::SPACE, U' '};
            continue;
        }
        char32_t upper = (c >= U'a' && c <= U'z') ? (c & ~char32_t{0x20}) : c;
        std::uint32_t index = static_cast<std::uint32_t>(upper) - 33u;
        if (index <= 62 && !CODE_TABLE[index].empty()) {
            table[c] = {AsciiKind::SENDABLE, upper};
        }
    }
    return table;
}

constexpr std::array<AsciiEntry, 128> ASCII_TABLE = make_ascii_table();

}  // namespace

std::optional<std::string_view> morse_code(char32_t ch) noexcept {
    if (ch >= U'a' && ch <= U'z') {
        ch &= ~char32_t{0x20};
    }
    std::uint32_t index = static_cast<std::uint32_t>(ch) - 33u;
    if (index > 62 || CODE_TABLE[index].empty()) {
        return std::nullopt;
    }
    return CODE_TABLE[index];
}

PreparedText prepare_text(std::string_view text, std::optional<char32_t> previous,
                          std::size_t limit) {
    PreparedText result;
    // Every byte gives at most one character, so one allocation is enough.
    result.chars.reserve(text.size() < limit ? text.size() : limit);
    const auto keep = [&](char32_t ch) {
        if (result.chars.size() < limit) {
            result.chars.push_back(ch);
        } else {
            ++result.over;
        }
    };
    // Only whether the last character is none or a space matters for folding.
    bool after_space = !previous.has_value() || *previous == U' ';
    std::size_t i = 0;
    const std::size_t n = text.size();
    while (i < n) {
        unsigned char b = static_cast<unsigned char>(text[i]);
        if (b < 0x80) {
            const AsciiEntry& e = ASCII_TABLE[b];
            ++i;
            if (e.kind == AsciiKind::SENDABLE) {
                keep(e.ch);
                after_space = false;
            } else if (e.kind == AsciiKind::SPACE) {
                if (!after_space) {
                    keep(U' ');
                    after_space = true;
                }
            } else {
                ++result.dropped;
            }
            continue;
        }
        const Utf8Decoded decoded = decode_utf8(std::string_view(text.data() + i, n - i));
        i += decoded.length;
        if (decoded.scalar && is_white_space(*decoded.scalar)) {
            if (!after_space) {
                keep(U' ');
                after_space = true;
            }
        } else {
            // Nothing at or above U+0080 has a code; invalid UTF-8 is one dropped character.
            ++result.dropped;
        }
    }
    return result;
}

}  // namespace clatterbox
