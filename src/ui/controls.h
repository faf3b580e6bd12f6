// The top panel's controls: pause, stop, clear tape, the speed, tone and volume sliders, the
// sound check box and the output box, laid out in two rows that wrap, and a third row of the
// memories' buttons when any memory is set. The sliders keep the settings' ranges and steps
// (settings/settings_rules.h); the wrapping of the rows is a pure function.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "settings/settings_rules.h"

namespace clatterbox {

inline constexpr float ROW_ITEM_GAP = 10;  // between neighbouring items of a row
inline constexpr float ROW_GAP = 4;        // between the rows, and between the lines of a row
inline constexpr float SEPARATOR_WIDTH = 6;
inline constexpr float BUTTON_TEXT_SIZE = 15;
inline constexpr float BUTTON_HEIGHT = 28;
inline constexpr float PAUSE_BUTTON_WIDTH = 96;
inline constexpr float STOP_BUTTON_WIDTH = 80;
inline constexpr float CLEAR_BUTTON_WIDTH = 96;
inline constexpr float MEMORY_BUTTON_MIN_WIDTH = 64;

inline constexpr float OUTPUT_BOX_WIDTH = 180;
inline constexpr const char* DEFAULT_OUTPUT_TEXT = "Default";

// The output box's entries: "Default" (the system's default output) first, then the outputs as
// the system lists them.
std::vector<std::string> output_choices(std::span<const std::string> names);
// Which entry of output_choices(names) is the output in use (`device`, none: the default); none
// when the chosen output is not listed (the box then shows its name, and the status why).
std::optional<std::size_t> chosen_output(std::span<const std::string> names,
                                         const std::optional<std::string>& device);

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
