// The send queue's items besides characters: prosign packing, the codes of everything keyed, and
// the values the setting items carry.
#include "keyer/signs.h"

#include "keyer/morse.h"

namespace clatterbox {

namespace {

// Base 37: 0 ends the run (so no packed letter is 0), A-Z are 1 to 26, 0-9 are 27 to 36.
constexpr std::uint32_t BASE = 37;
constexpr std::uint32_t PACKED_LIMIT = BASE * BASE * BASE * BASE * BASE * BASE;  // 37^6
static_assert(PROSIGN_FIRST + PACKED_LIMIT < SPEED_ITEM, "prosigns stay below the setting items");

std::uint32_t digit_of(char c) noexcept {
    if (c >= 'A' && c <= 'Z') {
        return static_cast<std::uint32_t>(c - 'A') + 1;
    }
    if (c >= 'a' && c <= 'z') {
        return static_cast<std::uint32_t>(c - 'a') + 1;
    }
    if (c >= '0' && c <= '9') {
        return static_cast<std::uint32_t>(c - '0') + 27;
    }
    return 0;
}

char letter_of(std::uint32_t digit) noexcept {
    return digit <= 26 ? static_cast<char>('A' + (digit - 1))
                       : static_cast<char>('0' + (digit - 27));
}

}  // namespace

std::optional<char32_t> make_prosign(std::string_view letters) noexcept {
    if (letters.size() < 2 || letters.size() > PROSIGN_MAX_LETTERS) {
        return std::nullopt;
    }
    std::uint32_t packed = 0;
    for (char c : letters) {
        const std::uint32_t d = digit_of(c);
        if (d == 0) {
            return std::nullopt;
        }
        packed = packed * BASE + d;
    }
    return PROSIGN_FIRST + packed;
}

ProsignLetters prosign_letters(char32_t item) noexcept {
    ProsignLetters out;
    if (item < PROSIGN_FIRST || item - PROSIGN_FIRST >= PACKED_LIMIT) {
        return out;
    }
    // The digits come out last letter first; a 0 among them, or fewer than two, is no prosign.
    std::array<char, PROSIGN_MAX_LETTERS> reversed{};
    std::uint8_t n = 0;
    for (std::uint32_t packed = item - PROSIGN_FIRST; packed > 0; packed /= BASE) {
        const std::uint32_t d = packed % BASE;
        if (d == 0) {
            return out;
        }
        reversed[n++] = letter_of(d);
    }
    if (n < 2) {
        return out;
    }
    for (std::uint8_t i = 0; i < n; ++i) {
        out.letters[i] = reversed[n - 1 - i];
    }
    out.size = n;
    return out;
}

bool is_prosign(char32_t item) noexcept {
    return prosign_letters(item).size > 0;
}

std::optional<Code> code_of(char32_t item) noexcept {
    Code code;
    const auto append = [&](std::string_view symbols) {
        for (char s : symbols) {
            code.symbols[code.size++] = s;
        }
    };
    if (const std::optional<std::string_view> single = morse_code(item)) {
        append(*single);
        return code;
    }
    const ProsignLetters letters = prosign_letters(item);
    if (letters.size == 0) {
        return std::nullopt;
    }
    // Every letter and digit has a code of at most five symbols, so six of them fit.
    for (char c : letters.view()) {
        append(*morse_code(static_cast<char32_t>(c)));
    }
    return code;
}

std::optional<int> speed_of(char32_t item) noexcept {
    if (item > SPEED_ITEM && item <= SPEED_ITEM + 255) {
        return static_cast<int>(item - SPEED_ITEM);
    }
    return std::nullopt;
}

std::optional<int> weighting_of(char32_t item) noexcept {
    if (item >= WEIGHTING_ITEM && item <= WEIGHTING_ITEM + (WEIGHTING_MAX - WEIGHTING_MIN)) {
        return static_cast<int>(item - WEIGHTING_ITEM) + WEIGHTING_MIN;
    }
    return std::nullopt;
}

std::optional<int> tune_seconds_of(char32_t item) noexcept {
    if (item > TUNE_ITEM && item <= TUNE_ITEM + TUNE_MAX_SECONDS) {
        return static_cast<int>(item - TUNE_ITEM);
    }
    return std::nullopt;
}

bool is_setting_item(char32_t item) noexcept {
    return item == HALF_SPACE || speed_of(item) || weighting_of(item) || tune_seconds_of(item);
}

}  // namespace clatterbox
