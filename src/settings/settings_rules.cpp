/*
 * Brings setting values into their ranges and picks the speeds the Keyer gets; correct_settings
 * fits each value first and limits the overall speed last, while keyer_params only reads the
 * settings and asks overall_speed which speed applies.
 */
#include "settings/settings_rules.h"

#include <algorithm>
#include <cmath>

namespace clatterbox {

float fit_to_range(float value, const SettingRange& range) {
    value = std::clamp(value, range.min, range.max);
    if (range.step > 0) {
        const double lower = range.min;
        // Steps count from the lower end, not from zero: a tone of 456 lies 15.6 steps above 300,
        // rounds to 16 and becomes 460.
        const double steps = std::round((static_cast<double>(value) - lower) / range.step);
        value = static_cast<float>(lower + steps * range.step);
    }
    return value;
}

void clamp_overall_speed(Settings& settings) {
    if (settings.effective_wpm > settings.wpm) {
        settings.effective_wpm = settings.wpm;
    }
}

KeyerParams keyer_params(const Settings& settings) {
    return {.wpm = settings.wpm,
            .effective_wpm = overall_speed(settings),
            .tone_hz = settings.tone_hz,
            .volume = settings.volume,
            .sound = settings.sound};
}

Settings correct_settings(Settings settings) {
    settings.wpm = fit_to_range(settings.wpm, WPM_RANGE);
    settings.effective_wpm = fit_to_range(settings.effective_wpm, EFFECTIVE_WPM_RANGE);
    settings.tone_hz = fit_to_range(settings.tone_hz, TONE_RANGE);
    settings.volume = fit_to_range(settings.volume, VOLUME_RANGE);
    // The character speed's 5 to 50 lies inside the overall speed's 3 to 50 on the same whole
    // numbers, so a value lowered here still fits.
    clamp_overall_speed(settings);
    return settings;
}

float overall_speed(const Settings& settings) {
    // fmin is exactly "the smaller, where a NaN on either side yields the other value".
    return settings.farnsworth ? std::fmin(settings.effective_wpm, settings.wpm) : settings.wpm;
}

}  // namespace clatterbox
