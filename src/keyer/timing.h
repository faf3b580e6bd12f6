// How long each dot, dash and gap lasts (standard and Farnsworth spacing), in seconds and in
// frames.
#pragma once

#include <cstdint>
#include <vector>

#include "keyer/signs.h"

namespace clatterbox {

inline constexpr float SECONDS_PER_DOT_WPM = 1.2f;
inline constexpr float FARNSWORTH_EPSILON = 0.01f;
inline constexpr float FARNSWORTH_SECONDS_PER_MINUTE = 60.0f;
inline constexpr float FARNSWORTH_CHAR_SECONDS = 37.2f;
inline constexpr float FARNSWORTH_SPACING_UNITS = 19.0f;

struct Timing {
    float dot = 0;
    float dash = 0;
    float letter_gap = 0;
    float word_gap = 0;
};

// One timed stretch of a character: keyed (a dot or dash) or a gap.
struct Element {
    std::uint64_t symbol = 0;
    std::uint64_t samples = 1;
    bool key_down = false;
    bool operator==(const Element&) const = default;
};

Timing timing_for(float wpm, float effective_wpm) noexcept;
std::uint64_t samples_for(float seconds, std::uint32_t sample_rate) noexcept;
// The most elements an item has: two per symbol of the longest code (a prosign's).
inline constexpr std::size_t MAX_ELEMENTS = 2 * MAX_CODE_SYMBOLS;

// The elements of a queue item (keyer/signs.h): a character or prosign with a code (each mark and
// the gap after it, the last gap a letter gap), the space (the word gap less a letter gap), the
// half space (one silent gap of HALF_SPACE_DOTS dots), a tune (one mark of its seconds, then a
// letter gap); none for anything else. `weighting` (WEIGHTING_MIN to WEIGHTING_MAX) lengthens each
// mark by 0.012 * weighting dots, in whole frames, and shortens the gap after it by the same
// frames, so the item takes as many frames as without it; no element gets shorter than one frame.
std::vector<Element> build_elements(char32_t ch, const Timing& timing, std::uint32_t sample_rate,
                                    int weighting = 0);
// The same into `elements`, replacing its contents; with MAX_ELEMENTS reserved it never
// allocates (the sequencer calls it under the Keyer's lock).
void build_elements_into(char32_t ch, const Timing& timing, std::uint32_t sample_rate,
                         std::vector<Element>& elements, int weighting = 0) noexcept;

// What a sequence of characters costs in sending time, in counts that do not depend on the speed:
// `units` dots' worth of marks and gaps inside the characters (each at the character speed), one
// letter gap per character with a code and one word gap less a letter gap per space. Whole
// numbers, so a running total kept as characters come and go never drifts, and it stays right
// whatever speed the user picks later.
struct SendCounts {
    std::uint64_t letters = 0;  // characters with a code
    std::uint64_t spaces = 0;
    std::uint64_t units = 0;
    bool operator==(const SendCounts&) const = default;
    void add(char32_t ch) noexcept;
    void remove(char32_t ch) noexcept;
};

// Dot units of a character's marks and the gaps inside it (a prosign's too: its code has no letter
// gaps inside); 0 for the space, the setting items and a character without a code.
std::uint64_t char_units(char32_t ch) noexcept;

// The sending time of characters with these counts: per letter its units of dots and its letter
// gap, per space the word gap less a letter gap, added in double precision, so that a million
// waiting characters stay within a second of the exact sum.
double waiting_seconds(const SendCounts& counts, float wpm, float effective_wpm) noexcept;

}  // namespace clatterbox
