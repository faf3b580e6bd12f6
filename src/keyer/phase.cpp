// The oscillator's phase step and its exact fast-forward over silent stretches (see phase.h).
#include "keyer/phase.h"

#include <cmath>

namespace clatterbox {

float step_phase(float phase, float increment) noexcept {
    phase = phase + increment;
    phase = phase - std::trunc(phase);
    if (phase >= 0.0f && phase < 1.0f) {
        return phase;
    }
    if (phase < 0.0f) {
        phase = phase + 1.0f;  // a negative pitch runs the oscillator backwards
        if (phase >= 0.0f && phase < 1.0f) {
            return phase;
        }
    }
    return 0.0f;  // not a number: start again at 0
}

float advance_phase(float phase, float increment, std::uint64_t frames) noexcept {
    // For a phase in [0, 1) and an increment in [0, 1) the sum lies in [0, 2): its whole part is
    // 0 or 1, and subtracting 1 is exact, so this is step_phase without the truncation call. The
    // additions form one dependency chain, so this is as fast as silence can be kept exact.
    for (; frames > 0; --frames) {
        phase = phase + increment;
        if (phase >= 1.0f) {
            phase = phase - 1.0f;
        }
    }
    return phase;
}

}  // namespace clatterbox
