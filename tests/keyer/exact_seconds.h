// The sending time of characters worked out one by one from their codes, in double precision: the
// reference that the running estimate (waiting_seconds of the Keyer's counts) is checked against.
#pragma once

#include <optional>
#include <string_view>

#include "keyer/morse.h"
#include "keyer/timing.h"

namespace clatterbox {

inline double exact_seconds(std::u32string_view chars, const Timing& t) {
    double sum = 0;
    for (const char32_t ch : chars) {
        if (ch == U' ') {
            sum += static_cast<double>(t.word_gap - t.letter_gap);
            continue;
        }
        const std::optional<std::string_view> code = morse_code(ch);
        if (!code) {
            continue;
        }
        // Each mark, the dot-long gap after every mark but the last, then the letter gap.
        for (const char symbol : *code) {
            sum += static_cast<double>(symbol == '-' ? t.dash : t.dot);
        }
        sum += static_cast<double>(code->size() - 1) * static_cast<double>(t.dot);
        sum += static_cast<double>(t.letter_gap);
    }
    return sum;
}

}  // namespace clatterbox
