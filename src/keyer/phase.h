// The sidetone oscillator's phase step, and its cheaper form for silent stretches.
#pragma once

#include <cstdint>

namespace clatterbox {

// One frame of the oscillator: phase + increment, minus its whole part (truncated towards zero).
// Keeps the phase in [0, 1) whatever the increment is: a negative result wraps up by one, and a
// result that is not a number (from a pitch that is not finite) starts again at 0.
float step_phase(float phase, float increment) noexcept;

// The same as `frames` calls of step_phase, bit for bit, for a phase in [0, 1) and an increment in
// [0, 1): the oscillator run on through a silent stretch without the general path's checks.
float advance_phase(float phase, float increment, std::uint64_t frames) noexcept;

}  // namespace clatterbox
