// The oscillator's phase: the one-frame step with its mend for pitches that are not finite, and
// its cheaper form for silent stretches, which must agree with the general step bit for bit.
#include "keyer/phase.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <random>

namespace clatterbox {
namespace {

float step_frames(float phase, float increment, std::uint64_t frames) {
    for (std::uint64_t i = 0; i < frames; ++i) {
        phase = step_phase(phase, increment);
    }
    return phase;
}

TEST(StepPhase, WrapsToTheFractionalPart) {
    EXPECT_EQ(step_phase(0.0f, 0.25f), 0.25f);
    EXPECT_EQ(step_phase(0.75f, 0.25f), 0.0f);
    EXPECT_EQ(step_phase(0.5f, 2.75f), 0.25f);  // a pitch above the rate still lands in [0, 1)
}

TEST(StepPhase, StaysInRangeWhateverTheIncrement) {
    // Rows: an infinite pitch (inf - inf is NaN), NaN itself, negative pitches, huge values.
    for (float inc : {INFINITY, -INFINITY, NAN, -0.3f, -1.0f, -1e-9f, 1e30f, -1e30f}) {
        for (float phase : {0.0f, 0.5f, 0.99999994f}) {
            float next = step_phase(phase, inc);
            EXPECT_GE(next, 0.0f) << "phase " << phase << " increment " << inc;
            EXPECT_LT(next, 1.0f) << "phase " << phase << " increment " << inc;
        }
    }
    EXPECT_EQ(step_phase(0.5f, INFINITY), 0.0f);  // not finite: starts again at 0
    EXPECT_EQ(step_phase(0.5f, -0.75f), 0.75f);   // backwards by three quarters
}

struct AdvanceCase {
    const char* what;
    float increment;
};

class AdvancePhase : public ::testing::TestWithParam<AdvanceCase> {};

TEST_P(AdvancePhase, MatchesFrameByFrameBitForBit) {
    const AdvanceCase& c = GetParam();
    std::mt19937 rng(42);
    std::uniform_real_distribution<float> start(0.0f, 1.0f);
    std::vector<float> phases = {0.0f, 1e-40f /* subnormal */, 0.5f, 0.99999994f};
    for (int i = 0; i < 40; ++i) {
        phases.push_back(start(rng));
    }
    for (float phase : phases) {
        for (std::uint64_t frames : {1u, 2u, 3u, 7u, 74u, 512u, 4801u}) {
            ASSERT_EQ(std::bit_cast<std::uint32_t>(advance_phase(phase, c.increment, frames)),
                      std::bit_cast<std::uint32_t>(step_frames(phase, c.increment, frames)))
                << c.what << ": phase " << phase << ", " << frames << " frames";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AdvancePhase,
    ::testing::Values(AdvanceCase{"650 Hz at 48000", 650.0f / 48000.0f},
                      AdvanceCase{"650 Hz at 8000", 650.0f / 8000.0f},
                      AdvanceCase{"300 Hz at 44100", 300.0f / 44100.0f},
                      AdvanceCase{"1200 Hz at 96000", 1200.0f / 96000.0f},
                      AdvanceCase{"a power of two: no rounding at all", 0.015625f},
                      AdvanceCase{"0.5 + 2^-24: rounding ties in [0.5, 1)", 0.50000006f},
                      AdvanceCase{"below half an ulp of [0.5, 1)", 2e-8f},
                      AdvanceCase{"smallest subnormal", 1e-45f}, AdvanceCase{"zero", 0.0f},
                      AdvanceCase{"just below one", 0.99999994f},
                      AdvanceCase{"one third", 1.0f / 3.0f}));

TEST(AdvancePhase, RandomIncrements) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    std::uniform_int_distribution<int> exponent(-30, 0);
    for (int i = 0; i < 2000; ++i) {
        const float inc = std::ldexp(unit(rng), exponent(rng));
        const float phase = unit(rng);
        const std::uint64_t frames = 1 + rng() % 3000;
        ASSERT_EQ(std::bit_cast<std::uint32_t>(advance_phase(phase, inc, frames)),
                  std::bit_cast<std::uint32_t>(step_frames(phase, inc, frames)))
            << "phase " << phase << " increment " << inc << " frames " << frames;
    }
}

}  // namespace
}  // namespace clatterbox
