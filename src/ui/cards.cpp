// The two cards at the top of the central panel. They only show the frame's copy of the Keyer and
// the lever levels that the frame update keeps in the App.
#include "ui/cards.h"

#include <algorithm>
#include <cmath>

#include "keyer/signs.h"
#include "ui/draw_util.h"
#include "ui/panels.h"
#include "ui/tape.h"

namespace clatterbox {

// The paddle card is sized first and the on-air card gets the rest less 12. With 1000 available
// the cards are 568 and 420 wide; with 600, 42% would be 252, so the paddle card is held at 300
// and the other gets 288.
CardWidths card_widths(float available) {
    const float paddles = std::clamp(0.42f * available, 300.0f, 460.0f);
    // A row narrower than the paddle card leaves nothing for the other card, not less than nothing.
    return {std::max(available - paddles - 12.0f, 0.0f), paddles};
}

// With the key down exactly one of dit and dah is set, along with the lamp; with the key up or no
// current character the state keeps its defaults.
KeyState key_state(const std::optional<CurrentChar>& current) {
    KeyState state;
    if (current && current->key_down) {
        state.lamp = true;
        state.dit = !current->is_dash;
        state.dah = current->is_dash;
    }
    return state;
}

// No value means that draw_on_air must show the current character itself. Each view without a
// current character yields a message, and draw_on_air relies on this when it dereferences
// `current` afterwards.
std::optional<std::string_view> on_air_message(const KeyerView& view) {
    if (!view.current) {
        if (view.paused && !view.queued.empty()) {
            return "Paused";
        }
        return "Type to send";
    }
    if (view.current->ch == U' ') {
        return "word gap";
    }
    // A logger's tune (the only setting item that is keyed) shows the lamp alone.
    if (is_setting_item(view.current->ch)) {
        // Empty text is still a message: it makes draw_on_air stop before it draws a character and
        // a code.
        return "";
    }
    return std::nullopt;
}

// A full swing takes PADDLE_SWING_SECONDS either way. A negative dt counts as zero, so a lever
// never moves against its key state.
float step_level(float level, bool pressed, float dt) {
    const float step = std::max(dt, 0.0f) / PADDLE_SWING_SECONDS;
    return pressed ? std::min(level + step, 1.0f) : std::max(level - step, 0.0f);
}

// Splits the frame at the instant the key changed: the lever first moves under the old state, then
// under the new one. With a dt of 16 ms and a change 4 ms ago, it moves 12 ms the old way and 4 ms
// the new way.
float advance_level(float level, bool was_pressed, bool pressed, float dt, float since_change) {
    // A change older than the frame gives the whole frame to the new state. The inner max keeps
    // the upper bound from falling below the lower one, which std::clamp requires.
    const float after = std::clamp(since_change, 0.0f, std::max(dt, 0.0f));
    return step_level(step_level(level, was_pressed, dt - after), pressed, after);
}

// Returns the next levels without touching the old ones. The pressed flags stored here become the
// old state of the next call, so the result has to be fed back in frame after frame.
PaddleLevels advance_paddles(const PaddleLevels& levels, const KeyerView& view, float dt) {
    const KeyState key = key_state(view.current);
    // With nothing being sent there is no element to time, so the whole frame counts as released.
    const float since_change = view.current ? view.element_seconds : dt;
    PaddleLevels next;
    next.dit = advance_level(levels.dit, levels.dit_pressed, key.dit, dt, since_change);
    next.dah = advance_level(levels.dah, levels.dah_pressed, key.dah, dt, since_change);
    next.dit_pressed = key.dit;
    next.dah_pressed = key.dah;
    return next;
}

// Exact comparison works because step_level's min and max end a swing on exactly 1 or 0. A lever
// counts as moving until it reaches the end its pressed flag asks for.
bool paddles_moving(const PaddleLevels& levels) {
    return levels.dit != (levels.dit_pressed ? 1.0f : 0.0f) ||
           levels.dah != (levels.dah_pressed ? 1.0f : 0.0f);
}

// Points per drawing unit: the smaller of the two ratios, so that the drawing fits both ways. A
// card of 300 by 216 gives 1.15 across and 1.0 down, hence 1.0.
float paddle_scale(float width, float height) {
    // fmin returns the other operand when one is not a number.
    return std::fmin(width / 260.0f, (height - 44.0f) / 172.0f);
}

float paddle_corner_radius(float m) {
    const float r = std::round(10.0f * m);
    // Written as a negated comparison because a NaN fails every ordering test and would slip past
    // `r <= 0`.
    if (!(r > 0.0f)) {
        return 0.0f;  // also a scale that is not a number
    }
    return std::min(r, 255.0f);
}

// Works out one lever in screen coordinates; `side` is -1 for the left lever and 1 for the right.
// At rest `d` points straight down along the arm and `n` points outward; a rising level turns both
// about the pivot, swinging the lower end towards the centre line. For cx 100, t 50, m 1, side 1
// and level 0 the pivot is (120, 72) and the label (146, 202).
LeverShape lever_shape(float cx, float t, float m, float side, float level) {
    const float theta = level * PADDLE_TILT;
    const ImVec2 d(-side * std::sin(theta), std::cos(theta));
    const ImVec2 n(side * std::cos(theta), std::sin(theta));
    const ImVec2 p(cx + 20.0f * side * m, t + 22.0f * m);
    // The point p + a·d + b·n, lengths in units of m.
    auto at = [&](float a, float b) {
        return ImVec2(p.x + a * m * d.x + b * m * n.x, p.y + a * m * d.y + b * m * n.y);
    };
    LeverShape lever;
    lever.pivot = p;
    // Corners are listed in order round each shape, as the closed outline and the convex fill
    // need. The order runs clockwise on screen for the right lever and the other way for the left.
    lever.arm = {at(0, 3), at(112, 3), at(112, -3), at(0, -3)};
    lever.finger = {at(104, -3), at(104, 18), at(156, 18), at(156, -3)};
    lever.label = at(130, 26);
    // The label shrinks with the drawing only down to 11: a scale of 0.5 would give 7.5 and gets
    // 11.
    lever.label_size = std::max(15.0f * m, 11.0f);
    return lever;
}

namespace {

// The on-air card's sizes and offsets are fixed and do not follow the card's size; only the
// character and its code are shrunk, to fit the width.
constexpr float CARD_ROUNDING = 8;
constexpr float CARD_TITLE_LEFT = 14;
constexpr float CARD_TITLE_TOP = 10;
constexpr float CARD_TITLE_SIZE = 14;
constexpr float MESSAGE_SIZE = 28;
constexpr float WORD_GAP_RAISE = 20;
constexpr float ON_AIR_CHAR_SIZE = 92;
constexpr float ON_AIR_CHAR_RAISE = 34;
constexpr float ON_AIR_CODE_DROP = 54;
constexpr float ON_AIR_CODE_SCALE = 2;
constexpr float ON_AIR_SIDE_MARGIN = 16;
constexpr float KEY_LABEL_SIZE = 12;

constexpr Rgb LAMP_RED{255, 72, 48};
constexpr Rgb LAMP_DARK{70, 30, 28};
constexpr Rgb BASE_FILL{52, 54, 60};
constexpr Rgb BASE_EDGE{96, 100, 110};
constexpr Rgb SCREW{120, 124, 132};
constexpr Rgb CONTACT_DIM{176, 141, 72};
constexpr Rgb CONTACT_RING{90, 70, 40};
constexpr Rgb SPRING_BAR{150, 154, 160};
constexpr Rgb LEVER_ARM{196, 200, 206};
constexpr Rgb FINGER_LIT{120, 82, 36};
constexpr Rgb FINGER_DIM{78, 58, 40};
constexpr Rgb FINGER_EDGE_DIM{130, 100, 70};
constexpr Rgb PIVOT{140, 144, 150};
constexpr Rgb CABLE{30, 30, 34};

// Has to come before a card's contents: a draw list paints in call order, and the fill would cover
// anything drawn earlier.
void card_frame(ImDrawList* draw, const Fonts* fonts, ImVec2 min, ImVec2 max,
                std::string_view title) {
    draw->AddRectFilled(min, max, to_u32(PANEL_FILL), CARD_ROUNDING);
    draw->AddRect(min, max, to_u32(OUTLINE), CARD_ROUNDING, 0, 1.0f);
    draw_text(draw, pick_font(fonts, FontFace::Proportional, CARD_TITLE_SIZE), CARD_TITLE_SIZE,
              ImVec2(min.x + CARD_TITLE_LEFT, min.y + CARD_TITLE_TOP), Anchor::LeftTop,
              to_u32(MUTED_TEXT), title);
}

void draw_on_air(ImDrawList* draw, const Fonts* fonts, const KeyerView& view, ImVec2 min,
                 ImVec2 max) {
    card_frame(draw, fonts, min, max, "On the air");

    const ImVec2 lamp(max.x - 30, min.y + 26);
    if (key_state(view.current).lamp) {
        // The wide faint disc goes first so that the solid lamp lies on top and leaves it visible
        // as a glow.
        draw->AddCircleFilled(lamp, 16, to_u32(LAMP_RED, 64));
        draw->AddCircleFilled(lamp, 10, to_u32(LAMP_RED));
    } else {
        draw->AddCircleFilled(lamp, 10, to_u32(LAMP_DARK));
    }
    draw->AddCircle(lamp, 10, to_u32(OUTLINE), 0, 1.5f);
    draw_text(draw, pick_font(fonts, FontFace::Proportional, KEY_LABEL_SIZE), KEY_LABEL_SIZE,
              ImVec2(lamp.x - 20, lamp.y), Anchor::RightCenter, to_u32(MUTED_TEXT), "KEY");

    const ImVec2 c((min.x + max.x) / 2, (min.y + max.y) / 2);
    ImFont* message_font = pick_font(fonts, FontFace::Proportional, MESSAGE_SIZE);
    if (std::optional<std::string_view> message = on_air_message(view)) {
        // A message shown while something is being sent sits 20 above the middle; the idle
        // messages are centred.
        const float y = view.current ? c.y - WORD_GAP_RAISE : c.y;
        draw_text(draw, message_font, MESSAGE_SIZE, ImVec2(c.x, y), Anchor::Center,
                  to_u32(MUTED_TEXT), *message);
        return;
    }
    const CurrentChar& current = *view.current;
    const CellText text = cell_text(current.ch);
    // A prosign of many letters, or its long code, is made smaller to fit inside the card.
    const float room = std::max(max.x - min.x - 2 * ON_AIR_SIDE_MARGIN, 1.0f);
    ImFont* mono = pick_font(fonts, FontFace::Mono, ON_AIR_CHAR_SIZE);
    const float text_width = text_size(mono, ON_AIR_CHAR_SIZE, text.view()).x;
    // Width is taken to grow in proportion to the size: text 400 wide in a room of 268 is drawn at
    // 92 * 268 / 400, about 61.6. As room is at least 1, text of no width never reaches the
    // division.
    const float size = text_width > room ? ON_AIR_CHAR_SIZE * room / text_width : ON_AIR_CHAR_SIZE;
    const ImVec2 centre(c.x, c.y - ON_AIR_CHAR_RAISE);
    draw_text(draw, mono, size, centre, Anchor::Center, to_u32(BRIGHT_TEXT), text.view());
    if (text.prosign) {
        // Takes the reduced size and the same centre, so that the bar stays aligned with shrunken
        // letters.
        draw_prosign_bar(draw, mono, size, centre, to_u32(BRIGHT_TEXT), text.view());
    }
    // A character without a code is shown alone.
    if (const std::optional<Code> code = code_of(current.ch)) {
        const float wide = code_width(code->view(), 1.0f);
        // The code is measured at scale 1, so room / wide is the largest scale that fits, capped
        // at 2: a width of 200 in a room of 268 gives 1.34. The inner max prevents a division by
        // zero.
        const float scale = std::min(ON_AIR_CODE_SCALE, room / std::max(wide, 1.0f));
        draw_code(draw, code->view(), ImVec2(c.x, c.y + ON_AIR_CODE_DROP), scale,
                  [&](std::uint64_t i) {
                      return to_u32(keying_symbol_colour(i, current.symbol, current.key_down));
                  });
    }
}

// ImGui fills convex shapes with their anti-aliased fringe outward only when the corners run
// clockwise on screen; the two levers mirror each other, so one of them needs turning round.
void fill_quad(ImDrawList* draw, std::array<ImVec2, 4> quad, ImU32 colour) {
    // Sums to twice the signed area, positive for clockwise corners because y grows downwards. At
    // rest and scale 1 the right arm, 6 by 112, gives 1344 and the left one -1344, so the left is
    // reversed. The quad is a copy, so the caller's corners keep their order.
    float area = 0;
    for (std::size_t i = 0; i < quad.size(); ++i) {
        const ImVec2 a = quad[i];
        const ImVec2 b = quad[(i + 1) % quad.size()];
        area += a.x * b.y - b.x * a.y;
    }
    if (area < 0) {
        std::reverse(quad.begin(), quad.end());
    }
    draw->AddConvexPolyFilled(quad.data(), static_cast<int>(quad.size()), colour);
}

void draw_lever(ImDrawList* draw, const Fonts* fonts, float cx, float t, float m, float side,
                float level, std::string_view label) {
    const LeverShape lever = lever_shape(cx, t, m, side, level);
    // The highlight follows the drawn swing, not the key, so it comes on and goes off as the lever
    // passes halfway.
    const bool lit = level > 0.5f;
    fill_quad(draw, lever.arm, to_u32(LEVER_ARM));
    fill_quad(draw, lever.finger, to_u32(lit ? FINGER_LIT : FINGER_DIM));
    draw->AddPolyline(lever.finger.data(), static_cast<int>(lever.finger.size()),
                      to_u32(lit ? AMBER : FINGER_EDGE_DIM), ImDrawFlags_Closed, 1.5f);
    draw->AddCircleFilled(lever.pivot, 5 * m, to_u32(PIVOT));
    draw_text(draw, pick_font(fonts, FontFace::Proportional, lever.label_size), lever.label_size,
              lever.label, side < 0 ? Anchor::RightCenter : Anchor::LeftCenter,
              to_u32(lit ? AMBER : MUTED_TEXT), label);
}

void draw_paddles(ImDrawList* draw, const Fonts* fonts, float dit_level, float dah_level,
                  ImVec2 min, ImVec2 max) {
    card_frame(draw, fonts, min, max, "Paddles");

    const float cx = (min.x + max.x) / 2;
    const float t = min.y + 30;
    const float m = paddle_scale(max.x - min.x, max.y - min.y);
    const float r = paddle_corner_radius(m);

    // The shadow is the base's rectangle moved by 4 and 5 points, and is painted first so that the
    // base hides all but its right and lower edges.
    draw->AddRectFilled(ImVec2(cx - 78 * m + 4, t + 5), ImVec2(cx + 78 * m + 4, t + 108 * m + 5),
                        IM_COL32(0, 0, 0, 120), r);
    const ImVec2 base_min(cx - 78 * m, t);
    const ImVec2 base_max(cx + 78 * m, t + 108 * m);
    draw->AddRectFilled(base_min, base_max, to_u32(BASE_FILL), r);
    // AddRect strokes half a point inside the corners it is given: a 1.5-point line fully inside
    // the base's edge stands a further quarter point in.
    draw->AddRect(ImVec2(base_min.x + 0.25f, base_min.y + 0.25f),
                  ImVec2(base_max.x - 0.25f, base_max.y - 0.25f), to_u32(BASE_EDGE), r, 0, 1.5f);
    for (const ImVec2 screw : {ImVec2(-62, 14), ImVec2(62, 14), ImVec2(-62, 94), ImVec2(62, 94)}) {
        draw->AddCircleFilled(ImVec2(cx + screw.x * m, t + screw.y * m), 3.5f * m, to_u32(SCREW));
    }
    for (const float side : {-1.0f, 1.0f}) {
        // Left is dit and right is dah, as in the draw_lever calls below; the contact lights at
        // the same halfway point as its lever.
        const float level = side < 0 ? dit_level : dah_level;
        const ImVec2 contact(cx + side * 8 * m, t + 62 * m);
        draw->AddCircleFilled(contact, 4 * m, to_u32(level > 0.5f ? AMBER : CONTACT_DIM));
        draw->AddCircle(contact, 4 * m, to_u32(CONTACT_RING), 0, 1.0f);
    }
    // The bar ends where the arms' inner edges stand at rest: the pivots are 20 from the centre
    // and the arms reach 3 to each side, which leaves 17.
    draw->AddLine(ImVec2(cx - 17 * m, t + 36 * m), ImVec2(cx + 17 * m, t + 36 * m),
                  to_u32(SPRING_BAR), 1.5f * m);
    // Painted after the base, contacts and bar, so that the levers pass over them.
    draw_lever(draw, fonts, cx, t, m, -1.0f, dit_level, "DIT");
    draw_lever(draw, fonts, cx, t, m, 1.0f, dah_level, "DAH");
    draw->AddLine(ImVec2(cx, t), ImVec2(cx, t - 14 * m), to_u32(CABLE), 4 * m);
}

}  // namespace

void draw_cards(const App& app, const KeyerView& view) {
    const CardWidths widths = card_widths(ImGui::GetContentRegionAvail().x);
    ImDrawList* draw = ImGui::GetWindowDrawList();
    // The cards are plain items without identity: the pointer does nothing on them.
    const ImVec2 left = ImGui::GetCursorScreenPos();
    // Dummy reserves the card's space and moves the layout cursor on, so each corner is read
    // before its own Dummy. The drawing itself goes straight to the draw list and takes no space.
    ImGui::Dummy(ImVec2(widths.on_air, CARD_HEIGHT));
    ImGui::SameLine();
    const ImVec2 right = ImGui::GetCursorScreenPos();
    ImGui::Dummy(ImVec2(widths.paddles, CARD_HEIGHT));

    draw_on_air(draw, app.fonts, view, left, ImVec2(left.x + widths.on_air, left.y + CARD_HEIGHT));
    draw_paddles(draw, app.fonts, app.paddles.dit, app.paddles.dah, right,
                 ImVec2(right.x + widths.paddles, right.y + CARD_HEIGHT));
}

}  // namespace clatterbox
