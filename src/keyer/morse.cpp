// The Morse code table and text preparation: white-space folding and code lookup.
#include "keyer/morse.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "keyer/signs.h"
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

namespace {

constexpr int NETWORK_WPM_MIN = 5;
constexpr int NETWORK_WPM_MAX = 50;

bool is_letter_or_digit(char c) noexcept {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// The bracketed run at text[i] (a "<"): its one item, and the bytes it takes, when the run between
// the brackets is 1 to PROSIGN_MAX_LETTERS letters and digits. A single letter is itself.
struct Bracketed {
    char32_t item = 0;
    std::size_t length = 0;
};

std::optional<Bracketed> bracketed_at(std::string_view text, std::size_t i) noexcept {
    std::size_t j = i + 1;
    while (j < text.size() && j - (i + 1) <= PROSIGN_MAX_LETTERS && is_letter_or_digit(text[j])) {
        ++j;
    }
    const std::size_t letters = j - (i + 1);
    if (letters == 0 || letters > PROSIGN_MAX_LETTERS || j >= text.size() || text[j] != '>') {
        return std::nullopt;
    }
    const std::string_view run = text.substr(i + 1, letters);
    if (letters == 1) {
        return Bracketed{ASCII_TABLE[static_cast<unsigned char>(run[0])].ch, letters + 2};
    }
    return Bracketed{*make_prosign(run), letters + 2};
}

// Both preparations: `wpm` is the network text's speed in force (Network only). One copy each, so
// that typed text, the long pastes, pays nothing for the network text's signs.
template <bool Network>
PreparedText prepare(std::string_view text, std::optional<char32_t> previous, int* wpm,
                     std::size_t limit) {
    PreparedText result;
    // Every byte gives at most one item, with the network text's leading speed item.
    const std::size_t most = text.size() + (Network ? 1 : 0);
    result.chars.reserve(most < limit ? most : limit);
    const auto keep = [&](char32_t ch) {
        if (result.chars.size() < limit) {
            result.chars.push_back(ch);
        } else {
            ++result.over;
        }
    };
    // Items are not characters: they count nowhere past the limit, and a space after one is
    // folded as if it were not there.
    const auto keep_item = [&](char32_t item) {
        if (result.chars.size() < limit) {
            result.chars.push_back(item);
        }
    };
    if constexpr (Network) {
        keep_item(speed_item(*wpm));
    }
    // Only whether the last character is none or a space matters for folding.
    bool after_space = !previous.has_value() || *previous == U' ';
    std::size_t i = 0;
    const std::size_t n = text.size();
    while (i < n) {
        unsigned char b = static_cast<unsigned char>(text[i]);
        if (b < 0x80) {
            if constexpr (Network) {
                char32_t sign = 0;
                switch (b) {
                    case '+':
                    case '-':
                        *wpm =
                            std::clamp(*wpm + (b == '+' ? NETWORK_SPEED_STEP : -NETWORK_SPEED_STEP),
                                       NETWORK_WPM_MIN, NETWORK_WPM_MAX);
                        keep_item(speed_item(*wpm));
                        ++i;
                        continue;
                    case '~':
                        keep_item(HALF_SPACE);
                        ++i;
                        continue;
                    case '*':
                        sign = *make_prosign("AR");
                        break;
                    case '<':
                        sign = *make_prosign("SK");
                        break;
                    case '>':
                        sign = *make_prosign("BK");
                        break;
                    case '!':
                        sign = *make_prosign("SN");
                        break;
                    default:
                        break;
                }
                if (sign != 0) {
                    keep(sign);
                    after_space = false;
                    ++i;
                    continue;
                }
            } else if (b == '<') {
                if (const std::optional<Bracketed> run = bracketed_at(text, i)) {
                    keep(run->item);
                    after_space = false;
                    i += run->length;
                    continue;
                }
            }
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
    // A text that gives nothing to key gives no speed item either.
    if (Network && result.chars.size() == 1) {
        result.chars.clear();
    }
    return result;
}

}  // namespace

PreparedText prepare_text(std::string_view text, std::optional<char32_t> previous,
                          std::size_t limit) {
    return prepare<false>(text, previous, nullptr, limit);
}

PreparedText prepare_network_text(std::string_view text, std::optional<char32_t> previous, int& wpm,
                                  std::size_t limit) {
    return prepare<true>(text, previous, &wpm, limit);
}

}  // namespace clatterbox
