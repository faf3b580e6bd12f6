// The settings' rules: each value's range and step, the overall speed clamp, the correction of the
// settings file's values, and the overall speed the Keyer is given.
#include "settings/settings_rules.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace clatterbox {
namespace {

struct FitCase {
    SettingRange range;
    float in;
    float out;
};

TEST(FitToRange, ClampsThenRoundsToTheStep) {
    const float inf = std::numeric_limits<float>::infinity();
    const FitCase cases[] = {
        {WPM_RANGE, 22.5f, 23},          // a half step goes up (away from zero)
        {WPM_RANGE, 22.49f, 22},         // below the half goes down
        {WPM_RANGE, 5.5f, 6},            // halves counted from the lower end
        {WPM_RANGE, 4, 5},               // below the range
        {WPM_RANGE, 51, 50},             // above the range
        {WPM_RANGE, inf, 50},            // a file may hold 1e39
        {WPM_RANGE, -inf, 5},            //
        {EFFECTIVE_WPM_RANGE, 2.9f, 3},  // the overall speed's own lower end
        {TONE_RANGE, 655, 660},          // half of a 10 Hz step
        {TONE_RANGE, 645, 650},          // halves away from zero, not to even
        {TONE_RANGE, 654.9f, 650},       //
        {TONE_RANGE, 1205, 1200},        // rounds up past the range, clamped first
        {TONE_RANGE, 250, 300},          // below the range
        {VOLUME_RANGE, 1.5f, 1},         // no step: clamped only
        {VOLUME_RANGE, -0.25f, 0},       //
        {VOLUME_RANGE, 0.37f, 0.37f},    // kept as it is
    };
    for (const FitCase& c : cases) {
        EXPECT_EQ(fit_to_range(c.in, c.range), c.out) << "value " << c.in;
    }
    // The window leaves a NaN alone; neither the settings file nor the sender's options let one in.
    EXPECT_TRUE(std::isnan(fit_to_range(std::numeric_limits<float>::quiet_NaN(), WPM_RANGE)));
}

TEST(ClampOverallSpeed, NeverAboveTheCharacterSpeed) {
    Settings s;
    s.wpm = 20;
    s.effective_wpm = 30;
    clamp_overall_speed(s);
    EXPECT_EQ(s.effective_wpm, 20);
    s.effective_wpm = 12;
    clamp_overall_speed(s);
    EXPECT_EQ(s.effective_wpm, 12);
}

TEST(CorrectSettings, FileValuesBroughtIntoTheRangesAndSteps) {
    struct Row {
        Settings in;
        Settings want;
    };
    const auto make = [](float wpm, float eff, float tone, float volume) {
        return Settings{.wpm = wpm, .effective_wpm = eff, .tone_hz = tone, .volume = volume};
    };
    const float inf = std::numeric_limits<float>::infinity();
    const Row rows[] = {
        {make(20, 12, 650, 0.5f), make(20, 12, 650, 0.5f)},     // the defaults stay as they are
        {make(22.5f, 12, 650, 0.5f), make(23, 12, 650, 0.5f)},  // half a step rounds away from 0
        {make(20, 12, 655, 0.5f), make(20, 12, 660, 0.5f)},
        {make(20, 12, 1205, 0.5f), make(20, 12, 1200, 0.5f)},  // clamped
        {make(20, 12, 250, 0.5f), make(20, 12, 300, 0.5f)},
        {make(20, 12, 650, 1.5f), make(20, 12, 650, 1)},
        {make(20, 12, 650, -1), make(20, 12, 650, 0)},
        {make(20, 12, 650, 0.37f), make(20, 12, 650, 0.37f)},  // volume has no step
        {make(20, 30, 650, 0.5f), make(20, 20, 650, 0.5f)},    // overall never above the speed
        {make(4.4f, 2, 650, 0.5f), make(5, 3, 650, 0.5f)},
        {make(inf, inf, inf, inf), make(50, 50, 1200, 1)},  // a file may hold 1e39
        {make(12.49f, 3.5f, 304.9f, 0.5f), make(12, 4, 300, 0.5f)},
    };
    for (const Row& r : rows) {
        const Settings got = correct_settings(r.in);
        EXPECT_EQ(got, r.want) << "in: " << r.in.wpm << " " << r.in.effective_wpm << " "
                               << r.in.tone_hz << " " << r.in.volume << "; got " << got.wpm << " "
                               << got.effective_wpm << " " << got.tone_hz << " " << got.volume;
    }
}

TEST(OverallSpeed, SmallerOfTheTwoWithFarnsworthSpacing) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Row {
        float wpm, effective;
        bool farnsworth;
        float want;
    };
    const Row rows[] = {
        {20, 12, false, 20},  // without Farnsworth spacing: the speed, whatever the other holds
        {20, 30, false, 20},  //
        {20, 12, true, 12},   //
        {25, 30, true, 25},   // never above the speed
        {20, nan, true, 20},  // a NaN on either side yields the other
        {nan, 12, true, 12},  //
    };
    for (const Row& r : rows) {
        Settings s;
        s.wpm = r.wpm;
        s.effective_wpm = r.effective;
        s.farnsworth = r.farnsworth;
        EXPECT_EQ(overall_speed(s), r.want) << r.wpm << " " << r.effective << " " << r.farnsworth;
    }
}

}  // namespace
}  // namespace clatterbox
