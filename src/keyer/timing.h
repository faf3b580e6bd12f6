// How long each dot, dash and gap lasts (standard and Farnsworth spacing), in seconds and in
// frames.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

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
std::vector<Element> build_elements(char32_t ch, const Timing& timing, std::uint32_t sample_rate);
float char_seconds(char32_t ch, const Timing& timing) noexcept;
float estimate_seconds(std::span<const char32_t> chars, float wpm, float effective_wpm) noexcept;

}  // namespace clatterbox
