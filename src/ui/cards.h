// The "On the air" and "Paddles" cards: the key lamp, the character being sent in large type with
// its code, and a two-lever paddle key whose levers swing with the dots and dashes sent. The
// card widths, the paddle's geometry and the lever levels are pure functions; the frame update
// advances the levels (advance_paddles) and the cards draw them.
#pragma once

#include <imgui.h>

#include <array>
#include <optional>
#include <string_view>

#include "keyer/keyer.h"
#include "ui/app.h"

namespace clatterbox {

inline constexpr float CARD_HEIGHT = 230;
inline constexpr float PADDLE_TILT = 0.12532783f;
inline constexpr float PADDLE_SWING_SECONDS = 0.025f;

// Widths of the two cards for a row `available` points wide.
struct CardWidths {
    float on_air;
    float paddles;
};
CardWidths card_widths(float available);

// What the key does in this frame.
struct KeyState {
    bool lamp = false;  // the tone sounds
    bool dit = false;   // a dot is keyed
    bool dah = false;   // a dash is keyed
};
KeyState key_state(const std::optional<CurrentChar>& current);

// What the middle of the "On the air" card shows when no character is drawn there in large type:
// "Paused", "Type to send" or "word gap", or nothing ("") during a logger's tune; none while a
// character or a prosign is being sent (its letters and code are drawn then).
std::optional<std::string_view> on_air_message(const KeyerView& view);

// A lever level after `dt` seconds: toward 1 while pressed, toward 0 while not, at a constant
// rate that covers the whole way in PADDLE_SWING_SECONDS.
float step_level(float level, bool pressed, float dt);

// A lever level after a frame of `dt` seconds whose key changed `since_change` seconds before its
// end: until the change it followed the key as the previous frame saw it (`was_pressed`), only
// since then the key as it is (`pressed`). So a lever starts its swing when its element starts,
// not at the frame before.
float advance_level(float level, bool was_pressed, bool pressed, float dt, float since_change);

// Both levers after a frame of `dt` seconds that shows `view`: each follows its paddle, from the
// start of the element being keyed (`element_seconds` before the frame). Without a character the
// key's last change is not known: the whole step goes to the present state.
PaddleLevels advance_paddles(const PaddleLevels& levels, const KeyerView& view, float dt);

// Whether a lever is still on its way: while one is, the frame update asks for another frame
// (the levers move over 0.025 s, also after the sending has stopped).
bool paddles_moving(const PaddleLevels& levels);

// The paddle's scale for a card of `width` by `height`: the smaller of width / 260 and
// (height - 44) / 172, where a value that is not a number loses.
float paddle_scale(float width, float height);

// The base's corner radius for scale `m`: round(10m), halves away from zero, within 0 to 255.
float paddle_corner_radius(float m);

// One lever of the paddle, on side `side` (-1 DIT, +1 DAH) at level `level`, for a key with
// horizontal middle `cx`, top `t` and scale `m`.
struct LeverShape {
    ImVec2 pivot;
    std::array<ImVec2, 4> arm;
    std::array<ImVec2, 4> finger;
    ImVec2 label;      // the label's anchor: right-middle for DIT, left-middle for DAH
    float label_size;  // points
};
LeverShape lever_shape(float cx, float t, float m, float side, float level);

}  // namespace clatterbox
