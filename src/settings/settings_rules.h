// The rules every user of the settings keeps: the range and step of each value, the overall speed
// never above the character speed, and the overall speed the Keyer is given. The window's controls
// apply them as the user edits; clatterbox-send applies them to the values of the settings file.
#pragma once

#include "keyer/keyer.h"
#include "settings/settings.h"

namespace clatterbox {

// A value's range and step (0: no step).
struct SettingRange {
    float min;
    float max;
    double step;
};

inline constexpr SettingRange WPM_RANGE{5, 50, 1};
inline constexpr SettingRange EFFECTIVE_WPM_RANGE{3, 50, 1};
inline constexpr SettingRange TONE_RANGE{300, 1200, 10};
inline constexpr SettingRange VOLUME_RANGE{0, 1, 0};

// Clamps `value` to the range, then, with a step, moves it to the nearest step from the lower end
// (halves away from zero), worked in double precision. A NaN stays a NaN: the settings file cannot
// hold one, and the window leaves such a value alone until the user sets it.
float fit_to_range(float value, const SettingRange& range);

// The overall speed never exceeds the character speed.
void clamp_overall_speed(Settings& settings);

// Every value brought into its range and onto its step, then the overall speed clamped: what the
// window's first frame does to the values of the settings file.
Settings correct_settings(Settings settings);

// The overall speed that goes to the Keyer and into the sending-time estimate: with Farnsworth
// spacing the smaller of the two speeds, where a NaN on either side yields the other; without it
// the character speed.
float overall_speed(const Settings& settings);

// What the Keyer is given for these settings.
KeyerParams keyer_params(const Settings& settings);

}  // namespace clatterbox
