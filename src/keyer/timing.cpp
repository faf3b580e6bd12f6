// Send timing: durations of dots, dashes and gaps, their length in whole frames, and the estimate
// of the waiting characters' sending time.
#include "keyer/timing.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "keyer/morse.h"

namespace clatterbox {

// Works out s, the overall speed, as the lower of the two speeds, then the marks from wpm alone; s
// only decides how far the gaps are stretched.
Timing timing_for(float wpm, float effective_wpm) noexcept {
    float s;
    if (std::isnan(effective_wpm)) {
        s = wpm;
    } else if (std::isnan(wpm)) {
        s = effective_wpm;
    } else {
        s = effective_wpm < wpm ? effective_wpm : wpm;
    }
    Timing t;
    t.dot = SECONDS_PER_DOT_WPM / wpm;
    t.dash = t.dot * 3.0f;
    // Speeds closer than the epsilon count as equal and get the standard gaps: at 20 wpm a dot is
    // 0.06 s, a letter gap 0.18 s and a word gap 0.42 s.
    if (s >= wpm - FARNSWORTH_EPSILON) {
        t.word_gap = t.dot * 7.0f;
        t.letter_gap = t.dot * 3.0f;
    } else {
        // ta is the gap time to spread over 19 units, 3 to a letter gap and 7 to a word gap. For
        // 20 wpm slowed to 10: (1200 - 372) / 200 = 4.14 s, so a letter gap is about 0.65 s and a
        // word gap about 1.53 s.
        float ta = (s * -FARNSWORTH_CHAR_SECONDS + wpm * FARNSWORTH_SECONDS_PER_MINUTE) / (s * wpm);
        t.word_gap = (ta * 7.0f) / FARNSWORTH_SPACING_UNITS;
        t.letter_gap = (ta * 3.0f) / FARNSWORTH_SPACING_UNITS;
    }
    return t;
}

std::uint64_t samples_for(float seconds, std::uint32_t sample_rate) noexcept {
    float x = std::round(seconds * static_cast<float>(sample_rate));
    std::uint64_t count;
    // Written as a negation so that NaN lands here too; converting NaN or a value of 2^64 and up
    // to an integer would be undefined.
    if (!(x > 0.0f)) {
        count = 0;                              // negative, zero or not a number
    } else if (x >= 18446744073709551616.0f) {  // 2^64: beyond the largest count
        count = std::numeric_limits<std::uint64_t>::max();
    } else {
        count = static_cast<std::uint64_t>(x);
    }
    // At least one frame, because Keyer's sequencer takes a frame off right after loading an
    // element, and a count of 0 would wrap round.
    return count == 0 ? 1 : count;
}

std::vector<Element> build_elements(char32_t ch, const Timing& timing, std::uint32_t sample_rate,
                                    int weighting) {
    std::vector<Element> elements;
    elements.reserve(MAX_ELEMENTS);
    build_elements_into(ch, timing, sample_rate, elements, weighting);
    return elements;
}

void build_elements_into(char32_t ch, const Timing& timing, std::uint32_t sample_rate,
                         std::vector<Element>& elements, int weighting) noexcept {
    // Clearing keeps the capacity, so the reserved room is there for the push_backs below.
    elements.clear();
    if (ch == U' ') {
        // The character before has already ended with a letter gap, so only the rest of the word
        // gap is added: 0.42 - 0.18 = 0.24 s at 20 wpm.
        float gap = timing.word_gap - timing.letter_gap;
        elements.push_back({0, samples_for(gap < 0.0f ? 0.0f : gap, sample_rate), false});
        return;
    }
    if (ch == HALF_SPACE) {
        elements.push_back({0, samples_for(HALF_SPACE_DOTS * timing.dot, sample_rate), false});
        return;
    }
    if (const std::optional<int> seconds = tune_seconds_of(ch)) {
        elements.push_back({0, samples_for(static_cast<float>(*seconds), sample_rate), true});
        elements.push_back({0, samples_for(timing.letter_gap, sample_rate), false});
        return;
    }
    const std::optional<Code> code = code_of(ch);
    // The empty list is the sign for an item that cannot be keyed; start_next_char skips it and
    // counts it in left_.
    if (!code) {
        return;
    }
    const std::size_t n = code->size;
    const std::uint64_t dot = samples_for(timing.dot, sample_rate);
    const std::uint64_t dash = samples_for(timing.dash, sample_rate);
    const std::uint64_t letter_gap = samples_for(timing.letter_gap, sample_rate);
    // The frames each mark takes from the gap after it; 0 when unweighted, so those frames are
    // today's exactly (and for a dot that is not a number). Bounded before the conversion: the
    // elements bound it further.
    const float frames =
        0.012f * static_cast<float>(weighting) * timing.dot * static_cast<float>(sample_rate);
    // Example: weighting 50 with a 0.06 s dot at 48000 frames a second gives 0.6 * 2880 = 1728, so
    // a dot grows from 2880 to 4608 frames and the gap after it shrinks to 1152.
    const std::int64_t shift =
        weighting == 0 || !std::isfinite(frames)
            ? 0
            : static_cast<std::int64_t>(std::clamp(std::round(frames), -1e15f, 1e15f));
    for (std::size_t i = 0; i < n; ++i) {
        std::uint64_t mark = code->symbols[i] == '-' ? dash : dot;
        std::uint64_t gap = i + 1 == n ? letter_gap : dot;
        if (shift > 0) {
            // At most the gap's frames but one, and never past the largest count.
            const std::uint64_t moved =
                std::min({static_cast<std::uint64_t>(shift), gap - 1,
                          std::numeric_limits<std::uint64_t>::max() - mark});
            mark += moved;
            gap -= moved;
        } else if (shift < 0) {
            // The mirror case: the mark keeps at least one frame, and the gap, which may already
            // hold the largest count, cannot overflow.
            const std::uint64_t moved = std::min({static_cast<std::uint64_t>(-shift), mark - 1,
                                                  std::numeric_limits<std::uint64_t>::max() - gap});
            mark -= moved;
            gap += moved;
        }
        // Mark and gap carry the same symbol index, which begin_element uses to look up the dot or
        // dash.
        elements.push_back({i, mark, true});
        elements.push_back({i, gap, false});
    }
}

namespace {

std::uint64_t units_of(char32_t ch) noexcept {
    const std::optional<Code> code = code_of(ch);
    if (!code) {
        return 0;
    }
    std::uint64_t n = code->size;
    std::uint64_t d = 0;
    for (char c : code->view()) {
        d += c == '-' ? 1 : 0;
    }
    // One unit for each gap between symbols, one per dot, three per dash: ".-" makes 1 + 1 + 3 =
    // 5.
    return (n - 1) + (n - d) + 3 * d;
}

// Every character with a code is ASCII; a prosign's units are worked out from its code.
const std::array<std::uint8_t, 128> ASCII_UNITS = [] {
    std::array<std::uint8_t, 128> units{};
    for (char32_t ch = 0; ch < units.size(); ++ch) {
        // Even MAX_CODE_SYMBOLS dashes make 29 + 90 = 119 units, so the value fits a byte.
        units[ch] = static_cast<std::uint8_t>(units_of(ch));
    }
    return units;
}();

}  // namespace

std::uint64_t char_units(char32_t ch) noexcept {
    return ch < ASCII_UNITS.size() ? ASCII_UNITS[ch] : units_of(ch);
}

void SendCounts::add(char32_t ch) noexcept {
    if (ch == U' ') {
        ++spaces;
    } else if (const std::uint64_t u = char_units(ch); u > 0) {
        ++letters;
        units += u;
    }
}

// Only for a character added before: the counts are unsigned and would wrap below 0. The units
// depend on the character alone, so this undoes add exactly.
void SendCounts::remove(char32_t ch) noexcept {
    if (ch == U' ') {
        --spaces;
    } else if (const std::uint64_t u = char_units(ch); u > 0) {
        --letters;
        units -= u;
    }
}

// Example: "A A" at 20 wpm has 10 units, 2 letters and 1 space: 0.6 + 0.36 + 0.24 = 1.2 s, the
// last letter gap included.
double waiting_seconds(const SendCounts& counts, float wpm, float effective_wpm) noexcept {
    const Timing t = timing_for(wpm, effective_wpm);
    return static_cast<double>(counts.units) * static_cast<double>(t.dot) +
           static_cast<double>(counts.letters) * static_cast<double>(t.letter_gap) +
           static_cast<double>(counts.spaces) * static_cast<double>(t.word_gap - t.letter_gap);
}

}  // namespace clatterbox
