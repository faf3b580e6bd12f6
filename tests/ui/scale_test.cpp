// The window at the scales of common displays (100 %, 125 %, 150 %, 200 %): the frame is laid out
// in logical points and drawn in pixels, so every measure of the panels is its scale-1 measure
// times the scale; the fonts are baked at size times scale; nothing overlaps; the pointer hits
// what it points at. Also where the scale comes from.
#include <gtest/gtest.h>
#include <imgui_internal.h>

#include <array>
#include <cmath>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "ui/cards.h"
#include "ui/controls.h"
#include "ui/harness.h"
#include "ui/panel_checks.h"
#include "ui/scale.h"

namespace clatterbox {
namespace {

using testing::FrameHarness;
using testing::HarnessOptions;
using testing::typed;

constexpr std::array<float, 4> SCALES{1.0f, 1.25f, 1.5f, 2.0f};

// A scene of the window: what was typed, and how long the Keyer has sent since.
struct Scene {
    const char* name;
    const char* typed;
    double seconds;
};

constexpr std::array<Scene, 3> SCENES{{
    {"idle", "", 0},
    // The tape with sent cells, the keying cell lit, waiting cells; the lamp and DAH lever lit.
    {"sending", "paris k 0123", 2.45},
    // Wide enough to wrap onto several tape lines.
    {"long_tape", "the quick brown fox jumps over the lazy dog 0123456789 ", 0.5},
}};

FrameHarness& play(FrameHarness& h, const Scene& scene) {
    h.run_frame();
    if (scene.typed[0] != '\0') {
        h.run_frame({typed(scene.typed)});
        h.render_keyer_seconds(scene.seconds);
    }
    h.run_frame();
    h.run_frame();  // the auto-sized panels show their contents from the second frame
    return h;
}

HarnessOptions at_scale(float scale, bool real_fonts) {
    HarnessOptions options;
    options.scale = scale;
    options.real_fonts = real_fonts;
    return options;
}

struct ScaleCase {
    float scale;
    Scene scene;
};

std::vector<ScaleCase> scale_cases() {
    std::vector<ScaleCase> cases;
    for (const float scale : SCALES) {
        for (const Scene& scene : SCENES) {
            cases.push_back({scale, scene});
        }
    }
    return cases;
}

// What the test's listing shows of a case (else its raw bytes, pointers included).
void PrintTo(const ScaleCase& c, std::ostream* os) {
    *os << c.scene.name << " at " << c.scale;
}

std::string case_name(const ::testing::TestParamInfo<ScaleCase>& info) {
    return std::string(info.param.scene.name) + "_" +
           std::to_string(static_cast<int>(info.param.scale * 100));
}

class ScaledFrame : public ::testing::TestWithParam<ScaleCase> {};

// With one font for every scale (the built-in one, not baked anew), the layout in points is the
// same at every scale, so the pixels must be exactly the scale-1 pixels times the scale: every
// vertex of every panel (margins, buttons, lines, radii, tape cells and rows, the lamp, the
// paddle), every clip rectangle and the display. Glyphs may move by up to half a pixel onto
// whole pixels.
TEST_P(ScaledFrame, EveryMeasureIsTheScaleOneMeasureTimesTheScale) {
    const ScaleCase& c = GetParam();
    std::vector<std::vector<ImDrawVert>> lists;
    std::vector<std::vector<ImVec4>> clips;
    ImVec2 display_one;
    {
        // One harness at a time: each has its own ImGui context, current while it lives.
        FrameHarness one(at_scale(1.0f, false));
        play(one, c.scene);
        const ImDrawData& a = *one.draw_data();
        for (int l = 0; l < a.CmdListsCount; ++l) {
            const ImDrawList& list = *a.CmdLists[l];
            lists.emplace_back(list.VtxBuffer.begin(), list.VtxBuffer.end());
            clips.emplace_back();
            for (const ImDrawCmd& cmd : list.CmdBuffer) {
                clips.back().push_back(cmd.ClipRect);
            }
        }
        display_one = a.DisplaySize;
    }

    FrameHarness scaled(at_scale(c.scale, false));
    play(scaled, c.scene);
    const ImDrawData& b = *scaled.draw_data();
    const float s = c.scale;
    EXPECT_FLOAT_EQ(b.DisplaySize.x, display_one.x * s);
    EXPECT_FLOAT_EQ(b.DisplaySize.y, display_one.y * s);
    EXPECT_EQ(b.FramebufferScale.x, 1.0f);
    ASSERT_EQ(b.CmdListsCount, static_cast<int>(lists.size()));
    for (int l = 0; l < b.CmdListsCount; ++l) {
        const ImDrawList& list = *b.CmdLists[l];
        ASSERT_EQ(list.VtxBuffer.Size, static_cast<int>(lists[l].size())) << list._OwnerName;
        int off = 0;
        for (int i = 0; i < list.VtxBuffer.Size; ++i) {
            const ImDrawVert& want = lists[l][static_cast<std::size_t>(i)];
            const ImDrawVert& got = list.VtxBuffer[i];
            const bool near = std::fabs(got.pos.x - want.pos.x * s) <= 0.51f &&
                              std::fabs(got.pos.y - want.pos.y * s) <= 0.51f;
            off += near && got.col == want.col ? 0 : 1;
        }
        EXPECT_EQ(off, 0) << list._OwnerName << ": vertices not at scale × their scale-1 place";
        ASSERT_EQ(list.CmdBuffer.Size, static_cast<int>(clips[l].size()));
        for (int k = 0; k < list.CmdBuffer.Size; ++k) {
            const ImVec4 want = clips[l][static_cast<std::size_t>(k)];
            const ImVec4 got = list.CmdBuffer[k].ClipRect;
            EXPECT_NEAR(got.x, want.x * s, 0.01f);
            EXPECT_NEAR(got.y, want.y * s, 0.01f);
            EXPECT_NEAR(got.z, want.z * s, 0.01f);
            EXPECT_NEAR(got.w, want.w * s, 0.01f);
        }
    }
}

bool overlap(ImVec2 a_min, ImVec2 a_max, ImVec2 b_min, ImVec2 b_max) {
    const float w = std::fmin(a_max.x, b_max.x) - std::fmax(a_min.x, b_min.x);
    const float h = std::fmin(a_max.y, b_max.y) - std::fmax(a_min.y, b_min.y);
    return w > 0.5f && h > 0.5f;
}

// With the program's fonts baked at each scale: the texts come at their size times the scale,
// stand where the scale-1 texts stand times the scale, overlap no other text, and the three
// panels tile the window's pixels.
TEST_P(ScaledFrame, FontsAreBakedAtTheScaleAndNothingOverlaps) {
    const ScaleCase& c = GetParam();
    const float s = c.scale;
    struct Sized {
        const char* text;
        float points;
    };
    constexpr std::array<Sized, 6> SIZED{{{"Clear tape", BUTTON_TEXT_SIZE},
                                          {"Speed", 12.5f},
                                          {"On the air", 14},
                                          {"Paddles", 14},
                                          {"KEY", 12},
                                          {"Tape", 12.5f}}};
    // One harness at a time: each has its own ImGui context, current while it lives.
    std::vector<std::optional<testing::DrawnText>> at_scale_one;
    {
        FrameHarness one(at_scale(1.0f, true));
        play(one, c.scene);
        for (const Sized& t : SIZED) {
            at_scale_one.push_back(testing::find_exact(one, t.text));
        }
    }
    FrameHarness h(at_scale(s, true));
    play(h, c.scene);

    for (std::size_t i = 0; i < SIZED.size(); ++i) {
        const Sized& t = SIZED[i];
        const auto& at_one = at_scale_one[i];
        const auto found = testing::find_exact(h, t.text);
        ASSERT_TRUE(at_one && found) << t.text;
        for (const testing::DrawnGlyph& g : found->glyphs) {
            EXPECT_NEAR(g.size, t.points * s, 0.01f) << t.text;
        }
        // Baked anew, a text's width in points may differ by a hinted pixel; its place may not.
        EXPECT_NEAR(found->min.x, at_one->min.x * s, 2.0f * s) << t.text;
        EXPECT_NEAR(found->min.y, at_one->min.y * s, 2.0f * s) << t.text;
        EXPECT_NEAR(found->max.x - found->min.x, (at_one->max.x - at_one->min.x) * s, 3.0f * s)
            << t.text;
    }

    const std::vector<testing::DrawnText> texts = h.drawn_texts();
    const ImVec2 pixels = h.draw_data()->DisplaySize;
    EXPECT_FLOAT_EQ(pixels.x, 1080 * s);
    EXPECT_FLOAT_EQ(pixels.y, 720 * s);
    for (std::size_t i = 0; i < texts.size(); ++i) {
        for (std::size_t j = i + 1; j < texts.size(); ++j) {
            EXPECT_FALSE(overlap(texts[i].min, texts[i].max, texts[j].min, texts[j].max))
                << texts[i].text << " overlaps " << texts[j].text;
        }
    }

    // The panels in pixels: the top and bottom ones along the edges, the central one between.
    auto rect_of = [&](const char* name) {
        const ImGuiWindow* window = ImGui::FindWindowByName(name);
        EXPECT_NE(window, nullptr) << name;
        const ImRect r = window != nullptr ? window->Rect() : ImRect();
        return ImRect(r.Min.x * s, r.Min.y * s, r.Max.x * s, r.Max.y * s);
    };
    const ImRect top = rect_of("##top");
    const ImRect bottom = rect_of("##bottom");
    const ImRect central = rect_of("##central");
    EXPECT_FLOAT_EQ(top.Min.y, 0);
    EXPECT_NEAR(top.Max.y, central.Min.y, 0.01f);
    EXPECT_NEAR(central.Max.y, bottom.Min.y, 0.01f);
    EXPECT_NEAR(bottom.Max.y, pixels.y, 0.01f);
    for (const ImRect& r : {top, bottom, central}) {
        EXPECT_FLOAT_EQ(r.Min.x, 0);
        EXPECT_NEAR(r.Max.x, pixels.x, 0.01f);
    }
    // The buttons keep their smallest size in points: "Clear tape" stands inside its 96 × 28.
    const auto clear = testing::find_exact(h, "Clear tape");
    ASSERT_TRUE(clear);
    EXPECT_LT(clear->max.x - clear->min.x, CLEAR_BUTTON_WIDTH * s);
    EXPECT_LT(clear->max.y - clear->min.y, BUTTON_HEIGHT * s);
}

INSTANTIATE_TEST_SUITE_P(Scales, ScaledFrame, ::testing::ValuesIn(scale_cases()), case_name);

// The pointer comes in the window's pixels: a click on a drawn button at any scale presses it.
TEST(ScaledPointer, ClickOnTheDrawnButtonPressesIt) {
    for (const float scale : SCALES) {
        FrameHarness h(at_scale(scale, true));
        play(h, SCENES[0]);
        ASSERT_TRUE(testing::click_exact(h, "Pause")) << scale;
        EXPECT_TRUE(h.keyer_view().paused) << scale;
    }
}

TEST(ParseScale, NumbersFromHalfToFour) {
    struct Case {
        const char* text;
        std::optional<float> scale;
    };
    for (const Case& c :
         {Case{"1", 1.0f}, Case{"1.5", 1.5f}, Case{"0.5", 0.5f}, Case{"4", 4.0f},
          Case{"2.25", 2.25f}, Case{"0.49", std::nullopt}, Case{"4.01", std::nullopt},
          Case{"", std::nullopt}, Case{"1,5", std::nullopt}, Case{"2x", std::nullopt},
          Case{"-1", std::nullopt}, Case{"nan", std::nullopt}, Case{" 2", std::nullopt}}) {
        EXPECT_EQ(parse_scale(c.text), c.scale) << '"' << c.text << '"';
    }
}

TEST(ChooseScale, VariableThenSystemThenRatioThenOne) {
    struct Case {
        const char* name;
        const char* env;
        std::optional<float> system;
        float ratio;
        float scale;
    };
    for (const Case& c : {
             Case{"variable first", "1.5", 2.0f, 2.0f, 1.5f},
             Case{"a bad variable is ignored", "huge", 2.0f, 1.0f, 2.0f},
             Case{"Xft.dpi 120", nullptr, 1.25f, 1.0f, 1.25f},
             Case{"Wayland's ratio", nullptr, std::nullopt, 2.0f, 2.0f},
             Case{"nothing set", nullptr, std::nullopt, 1.0f, 1.0f},
             Case{"a system value past the range", nullptr, 6.0f, 1.0f, 4.0f},
             Case{"a ratio that is not a number", nullptr, std::nullopt, NAN, 1.0f},
         }) {
        EXPECT_EQ(choose_scale(c.env, c.system, c.ratio), c.scale) << c.name;
    }
}

}  // namespace
}  // namespace clatterbox
