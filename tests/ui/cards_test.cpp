// The "On the air" and "Paddles" cards: widths, the paddle's geometry, the lever levels, and the
// lamp, the large character and the levers as drawn while a dash is sent.
#include "ui/cards.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "keyer/signs.h"
#include "ui/draw_util.h"
#include "ui/harness.h"
#include "ui/panel_checks.h"
#include "ui/panels.h"

namespace clatterbox {
namespace {

using testing::escape_key;
using testing::FrameHarness;

constexpr float NaN = std::numeric_limits<float>::quiet_NaN();
constexpr Rgb LAMP_RED{255, 72, 48};

TEST(CardWidths, PaddleCardBetween300And460) {
    struct Case {
        float available, on_air, paddles;
    };
    for (const Case& c : {
             Case{600, 288, 300},          // 0.42 × 600 = 252: held at 300
             Case{1000, 568, 420},         // 0.42 × 1000
             Case{1200, 728, 460},         // 504: held at 460
             Case{736, 414.88f, 309.12f},  // the smallest window's central panel
             Case{200, 0, 300},            // narrower than the paddle card: nothing left, not less
         }) {
        const CardWidths w = card_widths(c.available);
        EXPECT_FLOAT_EQ(w.paddles, c.paddles) << c.available;
        EXPECT_FLOAT_EQ(w.on_air, c.on_air) << c.available;
    }
}

TEST(PaddleScale, SmallerOfWidthAndHeightNotANumberLoses) {
    EXPECT_FLOAT_EQ(paddle_scale(300, CARD_HEIGHT), 186.0f / 172.0f);  // the height decides
    EXPECT_FLOAT_EQ(paddle_scale(260, 1000), 1.0f);                    // the width decides
    EXPECT_FLOAT_EQ(paddle_scale(NaN, CARD_HEIGHT), 186.0f / 172.0f);
    EXPECT_FLOAT_EQ(paddle_scale(520, NaN), 2.0f);
}

TEST(PaddleCornerRadius, RoundedHalvesAwayAndLimited) {
    struct Case {
        float m, r;
    };
    for (const Case& c : {
             Case{186.0f / 172.0f, 11},  // 10.81
             Case{0.05f, 1},             // 0.5: away from zero
             Case{0.04f, 0},
             Case{-1, 0},
             Case{30, 255},
             Case{NaN, 0},
         }) {
        EXPECT_EQ(paddle_corner_radius(c.m), c.r) << c.m;
    }
}

float distance(ImVec2 a, ImVec2 b) {
    return std::hypot(a.x - b.x, a.y - b.y);
}

TEST(LeverShape, MeasuresAtTheCardHeightScale) {
    const float m = 186.0f / 172.0f;
    // The base: 156M by 108M.
    EXPECT_NEAR(156 * m, 168.7f, 0.05f);
    EXPECT_NEAR(108 * m, 116.8f, 0.05f);

    const float cx = 500, t = 100;
    const LeverShape dit = lever_shape(cx, t, m, -1, 0);
    EXPECT_FLOAT_EQ(dit.pivot.x, cx - 20 * m);
    EXPECT_FLOAT_EQ(dit.pivot.y, t + 22 * m);
    // At rest the arm hangs straight down, 6M wide and 112M (about 121.1) long.
    EXPECT_NEAR(distance(dit.arm[0], dit.arm[1]), 121.1f, 0.05f);
    EXPECT_FLOAT_EQ(dit.arm[1].x, dit.arm[0].x);
    EXPECT_NEAR(distance(dit.arm[1], dit.arm[2]), 6 * m, 1e-4f);
    // DIT's finger piece reaches outward (left), its label further out and down.
    EXPECT_FLOAT_EQ(dit.finger[1].x, dit.pivot.x - 18 * m);
    EXPECT_NEAR(dit.label.x, dit.pivot.x - 26 * m, 1e-3f);
    EXPECT_NEAR(dit.label.y, dit.pivot.y + 130 * m, 1e-3f);
    EXPECT_NEAR(dit.label_size, 16.2f, 0.05f);

    // Mirrored for DAH.
    const LeverShape dah = lever_shape(cx, t, m, 1, 0);
    EXPECT_FLOAT_EQ(dah.pivot.x, cx + 20 * m);
    EXPECT_NEAR(dah.label.x, dah.pivot.x + 26 * m, 1e-3f);

    // Pressed, the lower ends swing toward the middle by the tilt.
    const LeverShape dit_in = lever_shape(cx, t, m, -1, 1);
    const LeverShape dah_in = lever_shape(cx, t, m, 1, 1);
    EXPECT_GT(dit_in.arm[1].x, dit.arm[1].x);
    EXPECT_LT(dah_in.arm[1].x, dah.arm[1].x);
    const ImVec2 down(dit_in.arm[1].x - dit_in.arm[0].x, dit_in.arm[1].y - dit_in.arm[0].y);
    EXPECT_NEAR(std::atan2(down.x, down.y), PADDLE_TILT, 1e-5f);

    // The label size never drops below 11.
    EXPECT_EQ(lever_shape(cx, t, 0.5f, -1, 0).label_size, 11);
}

TEST(StepLevel, ConstantRateOverTheSwingTime) {
    struct Case {
        float level;
        bool pressed;
        float dt, out;
    };
    for (const Case& c : {
             Case{0, true, 0.0125f, 0.5f},  // half the swing time: half way
             Case{0, true, 0.025f, 1},      //
             Case{0.5f, false, 0.0125f, 0}, Case{1, true, 0.015f, 1},  // held at the end
             Case{0, false, 0.015f, 0},                                //
             Case{0.2f, true, 10, 1},     // a long pause between frames
             Case{0.4f, true, -1, 0.4f},  // time never runs backward
         }) {
        EXPECT_NEAR(step_level(c.level, c.pressed, c.dt), c.out, 1e-6f)
            << c.level << " " << c.pressed << " " << c.dt;
    }
}

TEST(AdvanceLevel, SwingsOnlyFromTheKeysChange) {
    struct Case {
        float level;
        bool was_pressed, pressed;
        float dt, since_change, out;
    };
    for (const Case& c : {
             Case{0, false, true, 0.015f, 0.002f, 0.08f},  // down 2 ms before the frame: 2 ms
             Case{0, false, true, 0.015f, 0.5f, 0.6f},     // down before the last frame: the whole
             Case{1, true, false, 0.015f, 0.005f, 0.8f},   // up 5 ms ago: still lit
             Case{0.2f, true, false, 0.015f, 0.003f, 0.56f},  // rose for 12 ms, fell for 3
             Case{0, false, true, 2.0f, 0.01f, 0.4f},    // an idle window's first frame after down
             Case{0.6f, true, true, 0.015f, 0.001f, 1},  // the same key, another element
             Case{0.4f, true, true, -1, 0, 0.4f},        // time never runs backward
             Case{0.4f, false, true, 0.015f, -1, 0},     // a change "after" the frame: none yet
         }) {
        EXPECT_NEAR(advance_level(c.level, c.was_pressed, c.pressed, c.dt, c.since_change), c.out,
                    1e-6f)
            << c.level << " " << c.was_pressed << " " << c.pressed << " " << c.dt << " "
            << c.since_change;
    }
}

TEST(OnAirMessage, WhatTheMiddleOfTheCardSays) {
    KeyerView idle;
    EXPECT_EQ(on_air_message(idle), "Type to send");
    KeyerView held;
    held.paused = true;
    EXPECT_EQ(on_air_message(held), "Type to send");  // paused with nothing waiting
    held.queued = {U'A'};
    EXPECT_EQ(on_air_message(held), "Paused");
    KeyerView space;
    space.current = CurrentChar{U' '};
    EXPECT_EQ(on_air_message(space), "word gap");
    KeyerView sending;
    sending.current = CurrentChar{U'K'};
    sending.paused = true;  // a character being sent is shown even while paused
    sending.queued = {U'A'};
    EXPECT_EQ(on_air_message(sending), std::nullopt);
}

TEST(KeyState, LampAndPaddleFollowTheKey) {
    EXPECT_FALSE(key_state(std::nullopt).lamp);
    const KeyState dash = key_state(CurrentChar{U'K', 0, true, true});
    EXPECT_TRUE(dash.lamp && dash.dah && !dash.dit);
    const KeyState dot = key_state(CurrentChar{U'K', 1, true, false});
    EXPECT_TRUE(dot.lamp && dot.dit && !dot.dah);
    const KeyState gap = key_state(CurrentChar{U'K', 0, false, true});
    EXPECT_FALSE(gap.lamp || gap.dit || gap.dah);
}

// A frame's copy of the Keyer while K is sent: `key_down` on a dash or a dot that began
// `element_seconds` before the frame; or, with `sending` false, nothing being sent.
KeyerView keying(bool sending, bool key_down = false, bool is_dash = false,
                 float element_seconds = 0) {
    KeyerView view;
    if (sending) {
        view.current = CurrentChar{U'K', 0, key_down, is_dash};
        view.element_seconds = element_seconds;
    }
    return view;
}

// The levers over a run of frames, each frame's levels from the one before: both follow their
// paddle from the start of the element, and report moving until they arrive.
TEST(AdvancePaddles, LeversFollowTheKeyAndMoveUntilTheyArrive) {
    struct Frame {
        KeyerView view;
        float dt, dit, dah;
        bool moving;
    };
    const Frame frames[] = {
        {keying(true, true, true, 0.1f), 0.015f, 0, 0.6f, true},  // a dash keyed before the frame
        {keying(true, true, true, 0.115f), 0.015f, 0, 1, false},  // at 1, held there
        {keying(true, true, true, 0.13f), 0.015f, 0, 1, false},   //
        {keying(false), 0.015f, 0, 0.4f, true},                   // Stop while the key was down
        {keying(false), 0.015f, 0, 0, false},                     //
        {keying(true, true, false, 0.005f), 0.015f, 0.2f, 0, true},      // a dot since 5 ms
        {keying(true, true, false, 0.02f), 0.015f, 0.8f, 0, true},       //
        {keying(true, false, true, 0.004f), 0.015f, 0.84f, 0, true},     // in for 11 ms, out for 4
        {keying(true, true, true, 0.001f), 0.015f, 0.24f, 0.04f, true},  // the dash after the gap
        {keying(false), 0.015f, 0, 0, false},  // Stop: the whole step toward rest
    };
    PaddleLevels levels;
    EXPECT_FALSE(paddles_moving(levels));  // both start at rest
    int index = 0;
    for (const Frame& f : frames) {
        levels = advance_paddles(levels, f.view, f.dt);
        EXPECT_NEAR(levels.dit, f.dit, 1e-5f) << "frame " << index;
        EXPECT_NEAR(levels.dah, f.dah, 1e-5f) << "frame " << index;
        EXPECT_EQ(paddles_moving(levels), f.moving) << "frame " << index;
        ++index;
    }
}

// The "On the air" card as drawn, found by its title (14 points, 14 and 10 in from the corner).
struct Card {
    ImVec2 min, max;
    ImVec2 centre() const { return ImVec2((min.x + max.x) / 2, (min.y + max.y) / 2); }
};
Card on_air_card(const FrameHarness& h) {
    const auto title = testing::find_exact(h, "On the air");
    EXPECT_TRUE(title);
    const testing::DrawnGlyph& first = title->glyphs.front();
    const ImVec2 min(first.min.x - 14, first.line_top - 10);
    const float width = card_widths(1080 - 24).on_air;
    return Card{min, ImVec2(min.x + width, min.y + CARD_HEIGHT)};
}

TEST(CardsFrame, IdleTextsAndDarkLamp) {
    FrameHarness h;
    h.run_frame();
    for (const char* text : {"On the air", "KEY", "Type to send", "Paddles", "DIT", "DAH"}) {
        EXPECT_TRUE(h.has_text(text)) << text;
    }
    EXPECT_EQ(testing::count_colour(h, LAMP_RED), 0);
    EXPECT_EQ(testing::count_colour(h, AMBER), 0);
}

TEST(CardsFrame, DashLightsLampSymbolAndDahLever) {
    FrameHarness h;
    h.run_frame({testing::typed("k")});
    h.render_keyer_seconds(0.05);  // K's first dash
    // Two frames of 15 ms: the DAH lever swings past half way.
    h.advance(std::chrono::milliseconds(15));
    h.run_frame();
    h.advance(std::chrono::milliseconds(15));
    h.run_frame();

    EXPECT_GT(testing::count_colour(h, LAMP_RED), 0);
    const auto dah = testing::find_exact(h, "DAH");
    const auto dit = testing::find_exact(h, "DIT");
    ASSERT_TRUE(dah && dit);
    EXPECT_EQ(dah->glyphs.front().colour, to_u32(AMBER));
    EXPECT_EQ(dit->glyphs.front().colour, to_u32(MUTED_TEXT));

    // The large K and its code at twice the size: first bar lit, the rest still to come.
    const Card card = on_air_card(h);
    const ImVec2 c = card.centre();
    auto colour_at = [&](float from, float to, Rgb colour) {
        return testing::count_opaque(h, colour, ImVec2(c.x + from, c.y + 54 - 9),
                                     ImVec2(c.x + to, c.y + 54 + 9));
    };
    EXPECT_GT(colour_at(-60, -16, AMBER), 0);
    EXPECT_GT(colour_at(-10, 10, WAITING_COLOUR), 0);
    EXPECT_GT(colour_at(16, 60, WAITING_COLOUR), 0);
    EXPECT_TRUE(h.has_text("K"));

    // The gap after the dash: lamp dark, bar sent, lever back after its swing time.
    h.render_keyer_seconds(0.16);
    h.advance(std::chrono::milliseconds(15));
    h.run_frame();
    h.advance(std::chrono::milliseconds(15));
    h.run_frame();
    EXPECT_EQ(testing::count_colour(h, LAMP_RED), 0);
    EXPECT_GT(colour_at(-60, -16, SENT_COLOUR), 0);
    EXPECT_EQ(colour_at(-60, -16, AMBER), 0);
    const auto dah_after = testing::find_exact(h, "DAH");
    ASSERT_TRUE(dah_after);
    EXPECT_EQ(dah_after->glyphs.front().colour, to_u32(MUTED_TEXT));
}

// E at 20 wpm is one dot of 60 ms. Frames come every 15 ms, and the dot starts 3 ms before one of
// them: the lamp lights in that frame, the DIT lever half its swing time (12.5 ms) later, in the
// next frame. At the dot's end the same: the lamp goes dark a frame before the lever.
TEST(CardsFrame, LeverLightsAndGoesDarkAfterTheLamp) {
    FrameHarness h;
    h.run_frame({testing::typed("e")});
    struct Step {
        double render;  // seconds the sound side renders before the frame
        bool lamp, dit;
    };
    const Step steps[] = {
        {0.003, true, false},  // 3 ms into the dot
        {0.015, true, true},   // 18 ms
        {0.015, true, true},   // 33 ms
        {0.015, true, true},   // 48 ms
        {0.015, false, true},  // 3 ms into the gap after it
        {0.015, false, false},
    };
    int frame = 0;
    for (const Step& step : steps) {
        h.advance(std::chrono::milliseconds(15));
        h.render_keyer_seconds(step.render);
        h.run_frame();
        ++frame;
        EXPECT_EQ(testing::count_colour(h, LAMP_RED) > 0, step.lamp) << "frame " << frame;
        const auto dit = testing::find_exact(h, "DIT");
        ASSERT_TRUE(dit);
        EXPECT_EQ(dit->glyphs.front().colour, to_u32(step.dit ? AMBER : MUTED_TEXT))
            << "frame " << frame;
    }
}

TEST(CardsFrame, WordGapIsRaisedAndUnlit) {
    FrameHarness h;
    h.run_frame({testing::typed("e e")});
    h.render_keyer_seconds(0.24 + 0.05);  // E and its letter gap, into the space
    h.run_frame();
    ASSERT_TRUE(h.keyer_view().current);
    ASSERT_EQ(h.keyer_view().current->ch, U' ');
    const auto gap = testing::find_exact(h, "word gap");
    ASSERT_TRUE(gap);
    const Card card = on_air_card(h);
    // 28-point text centred 20 points above the card's middle.
    EXPECT_NEAR(gap->glyphs.front().line_top + 14, card.centre().y - 20, 1.0f);
    EXPECT_EQ(testing::count_colour(h, LAMP_RED), 0);
}

TEST(CardsFrame, PausedWithCharactersWaiting) {
    FrameHarness h;
    h.run_frame({testing::typed("ab")});
    h.render_keyer_seconds(0.01);
    h.app().keyer.with_lock([](Keyer& k) { k.toggle_pause(); });
    h.render_keyer_seconds(1);  // A finishes, B waits
    h.run_frame();
    // The card's 28-point message, besides the status line's state word.
    bool on_card = false;
    for (const auto& run : h.drawn_texts()) {
        on_card |= run.text == "Paused" && std::fabs(run.glyphs.front().size - 28) < 0.5f;
    }
    EXPECT_TRUE(on_card);
    EXPECT_FALSE(h.has_text("Type to send"));
}

// A prosign being keyed: its letters in large type side by side, barred, and its whole code at
// twice the size (".-.-.", 168 points) under them, the first dot lit; a long one is made smaller
// to stay inside the card.
TEST(CardsFrame, ProsignShowsItsLettersAndWholeCode) {
    FrameHarness h;
    h.run_frame({testing::pasted("<ar>")});
    h.render_keyer_seconds(0.03);  // the first dot
    h.run_frame();
    const auto letters = testing::find_exact(h, "AR");
    ASSERT_TRUE(letters);
    EXPECT_NEAR(letters->glyphs.front().size, 92, 0.5f);
    const Card card = on_air_card(h);
    const ImVec2 c = card.centre();
    EXPECT_NEAR(testing::centre_of(*letters).x, c.x, 2.0f);
    auto colour_at = [&](float from, float to, Rgb colour) {
        return testing::count_opaque(h, colour, ImVec2(c.x + from, c.y + 54 - 9),
                                     ImVec2(c.x + to, c.y + 54 + 9));
    };
    EXPECT_GT(colour_at(-84, -70, AMBER), 0);
    EXPECT_GT(colour_at(-50, -20, WAITING_COLOUR), 0);
    EXPECT_GT(colour_at(70, 84, WAITING_COLOUR), 0);
    EXPECT_EQ(colour_at(88, 140, WAITING_COLOUR), 0);
    EXPECT_FALSE(on_air_message(h.keyer_view()).has_value());

    // Six zeros' prosign: 30 dashes would be 1490 points at twice the size; drawn within the card.
    h.run_frame({escape_key()});
    h.run_frame({testing::pasted("<000000>")});
    h.render_keyer_seconds(0.05);
    h.run_frame();
    ASSERT_TRUE(h.keyer_view().current);
    EXPECT_EQ(h.keyer_view().current->ch, *make_prosign("000000"));
    // Nothing of it left of the card, nor in the 12 points between it and the paddle card.
    const float left = card.min.x - c.x;
    const float right = card.max.x - c.x;
    EXPECT_EQ(colour_at(-2000, left, AMBER) + colour_at(right, right + 12, AMBER) +
                  colour_at(-2000, left, WAITING_COLOUR) +
                  colour_at(right, right + 12, WAITING_COLOUR),
              0);
    EXPECT_GT(colour_at(card.min.x - c.x, 0, AMBER), 0);
}

}  // namespace
}  // namespace clatterbox
