// The top panel's controls: pause, stop, clear tape, the speed, tone and volume sliders and the
// sound check box, laid out in two rows that wrap. The value shaping of the sliders and the
// wrapping of the rows are pure functions.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "app/settings.h"

namespace clatterbox {

// A slider's range and step (0: no step).
struct SliderRange {
    float min;
    float max;
    double step;
};

inline constexpr SliderRange WPM_RANGE{5, 50, 1};
inline constexpr SliderRange EFFECTIVE_WPM_RANGE{3, 50, 1};
inline constexpr SliderRange TONE_RANGE{300, 1200, 10};
inline constexpr SliderRange VOLUME_RANGE{0, 1, 0};

inline constexpr float ROW_ITEM_GAP = 10;  // between neighbouring items of a row
inline constexpr float ROW_GAP = 4;        // between the rows, and between the lines of a row
inline constexpr float SEPARATOR_WIDTH = 6;
inline constexpr float BUTTON_TEXT_SIZE = 15;
inline constexpr float BUTTON_HEIGHT = 28;
inline constexpr float PAUSE_BUTTON_WIDTH = 96;
inline constexpr float STOP_BUTTON_WIDTH = 80;
inline constexpr float CLEAR_BUTTON_WIDTH = 96;

// Clamps `value` to the range, then, with a step, moves it to the nearest step from the lower end
// (halves away from zero), worked in double precision.
float shape_slider_value(float value, const SliderRange& range);

// The overall speed never exceeds the character speed.
void clamp_overall_speed(Settings& settings);

std::string_view pause_button_text(bool paused);
std::string_view pause_button_hover(bool paused);

// One item of a wrapping row, and where the row puts it, relative to the row's top-left corner.
struct FlowItem {
    float width;
    float height;
};
struct FlowPlace {
    float x;
    float y;
};

// Places `items` left to right, `gap` apart, starting a new line when an item would pass
// `width` (an item wider than the line stands alone on its line); each item is centred
// vertically in its line and lines are `line_gap` apart. Writes one place per item into `out`
// (same length) and returns the height of all lines.
float flow_layout(std::span<const FlowItem> items, float width, float gap, float line_gap,
                  std::span<FlowPlace> out);

}  // namespace clatterbox
