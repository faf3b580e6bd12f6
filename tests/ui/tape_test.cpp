// The tape: code and cell widths, line breaking, symbol colours, and the view as drawn (hint,
// keying colours, following the end).
#include "ui/tape.h"

#include <imgui_internal.h>

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "ui/harness.h"
#include "ui/panel_checks.h"

namespace clatterbox {
namespace {

using testing::FrameHarness;

TEST(CodeWidth, SymbolsAndGapsAtAScale) {
    EXPECT_EQ(code_width("", 1), 0);
    EXPECT_EQ(code_width(".", 1), 8);
    EXPECT_EQ(code_width(".-", 1), 33);  // 8 + 5 + 20
    EXPECT_EQ(code_width("-----", 1), 120);
    EXPECT_EQ(code_width("-.-", 2), 116);  // the "On the air" card's scale
}

TEST(CellWidth, CodeWidthAtLeastFourteenPlusPadding) {
    const std::pair<char32_t, float> cases[] = {
        {U'E', 24},   // max(8, 14) + 10
        {U'A', 43},   // 33 + 10
        {U'0', 130},  // 5 × 20 + 4 × 5 + 10
        {U' ', 26},   // SPACE_WIDTH
        {U'T', 30},   // 20 + 10
    };
    for (const auto& [ch, width] : cases) {
        EXPECT_EQ(cell_width(ch), width) << static_cast<unsigned>(ch);
    }
}

TEST(SymbolColour, KeyingCellLightsOnlyTheSoundingSymbol) {
    struct Case {
        std::uint64_t i, symbol;
        bool key_down;
        Rgb colour;
    };
    for (const Case& c : {
             Case{0, 1, true, SENT_COLOUR},     // before the keyed symbol
             Case{1, 1, true, AMBER},           // the symbol while the tone sounds
             Case{1, 1, false, SENT_COLOUR},    // the same symbol in the gap after it
             Case{2, 1, true, WAITING_COLOUR},  // after it
         }) {
        EXPECT_EQ(keying_symbol_colour(c.i, c.symbol, c.key_down), c.colour) << c.i;
    }
    EXPECT_EQ(symbol_colour(TapeCell{U'K', CellState::Sent}, 2), SENT_COLOUR);
    EXPECT_EQ(symbol_colour(TapeCell{U'K', CellState::Waiting}, 0), WAITING_COLOUR);
}

TEST(TapeCells, SentThenKeyingThenWaiting) {
    KeyerView view;
    view.tape_tail = {U'A', U'B'};
    view.current = CurrentChar{U'C', 1, true, false};
    view.queued = {U' ', U'D'};
    const TapeCells cells(view);
    ASSERT_EQ(cells.size(), 5u);
    EXPECT_EQ(cells[1].state, CellState::Sent);
    EXPECT_EQ(cells[2].ch, U'C');
    EXPECT_EQ(cells[2].state, CellState::Keying);
    EXPECT_EQ(cells[2].symbol, 1u);
    EXPECT_TRUE(cells[2].key_down);
    EXPECT_EQ(cells[4].ch, U'D');
    EXPECT_EQ(cells[4].state, CellState::Waiting);
}

struct Placed {
    float x;
    std::size_t row;
    bool operator==(const Placed&) const = default;
};

struct BreakCase {
    const char32_t* text;
    float width;
    std::vector<Placed> places;  // one per character
    std::size_t lines;
};

TEST(BreakLines, WordsMoveWholeLongWordsBreakSpacesOverhang) {
    // Widths: E 24, T 30, 0 130, space 26.
    const BreakCase cases[] = {
        // nothing: one line
        {U"", 100, {}, 1},
        // a word that fits the width but not the rest of the line moves whole
        {U"EE TTT", 150, {{0, 0}, {24, 0}, {48, 0}, {0, 1}, {30, 1}, {60, 1}}, 2},
        // a word wider than the width breaks between letters
        {U"TTTT", 100, {{0, 0}, {30, 0}, {60, 0}, {0, 1}}, 2},
        // a space stays on its line even past the right edge
        {U"TTT E", 100, {{0, 0}, {30, 0}, {60, 0}, {90, 0}, {0, 1}}, 2},
        // a cell wider than the width stands alone at the start of a line
        {U"E0E", 100, {{0, 0}, {0, 1}, {0, 2}}, 3},
        // a leading space takes its width at the start
        {U" E", 100, {{0, 0}, {26, 0}}, 1},
        // exactly filling the line does not break
        {U"E TT", 110, {{0, 0}, {24, 0}, {50, 0}, {80, 0}}, 1},
    };
    for (const BreakCase& c : cases) {
        KeyerView view;
        view.tape_tail.assign(c.text, c.text + std::char_traits<char32_t>::length(c.text));
        std::vector<Placed> places;
        const std::size_t lines =
            break_lines(TapeCells(view), c.width, [&](std::size_t i, float x, std::size_t row) {
                EXPECT_EQ(i, places.size());
                places.push_back({x, row});
            });
        const std::string label(c.text, c.text + view.tape_tail.size());
        EXPECT_EQ(places, c.places) << label;
        EXPECT_EQ(lines, c.lines) << label;
    }
}

// The tape cell of the 20-point character `ch`, as drawn: its middle and its top.
struct DrawnCell {
    float mid;
    float top;
};
std::optional<DrawnCell> tape_cell(const FrameHarness& h, char32_t ch) {
    for (const auto& g : h.drawn_glyphs()) {
        if (g.ch == ch && std::fabs(g.size - 20) < 0.5f) {
            // The character's 20-point line is centred 18 points below the cell's top.
            return DrawnCell{(g.min.x + g.max.x) / 2, g.line_top + 10 - 18};
        }
    }
    return std::nullopt;
}

TEST(TapeFrame, HintWhenEmptyAndAfterClearing) {
    FrameHarness h;
    h.run_frame();
    EXPECT_TRUE(h.has_text(TAPE_HINT));
    h.run_frame({testing::typed("e")});
    EXPECT_FALSE(h.has_text(TAPE_HINT));
    h.render_keyer_seconds(1);
    h.run_frame();
    h.run_frame();
    ASSERT_TRUE(testing::click_exact(h, "Clear tape"));
    h.run_frame();
    EXPECT_TRUE(h.has_text(TAPE_HINT));
}

TEST(TapeFrame, DashIsAmberWhileKeyedAndSentInTheGapAfter) {
    FrameHarness h;
    h.run_frame({testing::typed("k")});
    h.render_keyer_seconds(0.1);  // inside K's first dash (0.18 s at 20 wpm)
    h.run_frame();
    auto cell = tape_cell(h, U'K');
    ASSERT_TRUE(cell);
    // K is 58 points of code centred on the cell: bar, dot, bar.
    const float y = cell->top + 40;
    auto colour_at = [&](float from, float to, Rgb colour) {
        return testing::count_opaque(h, colour, ImVec2(cell->mid + from, y - 5),
                                     ImVec2(cell->mid + to, y + 5));
    };
    EXPECT_GT(colour_at(-30, -8, AMBER), 0);
    EXPECT_GT(colour_at(-5, 5, WAITING_COLOUR), 0);
    EXPECT_GT(colour_at(8, 30, WAITING_COLOUR), 0);
    EXPECT_EQ(colour_at(-30, -8, SENT_COLOUR), 0);

    h.render_keyer_seconds(0.12);  // the gap after the dash
    h.run_frame();
    cell = tape_cell(h, U'K');
    ASSERT_TRUE(cell);
    EXPECT_GT(colour_at(-30, -8, SENT_COLOUR), 0);
    EXPECT_EQ(colour_at(-30, -8, AMBER), 0);
    EXPECT_GT(colour_at(-5, 5, WAITING_COLOUR), 0);
}

ImGuiWindow* tape_scroll_window() {
    for (ImGuiWindow* w : ImGui::GetCurrentContext()->Windows) {
        if (std::string_view(w->Name).find("tape_scroll") != std::string_view::npos) {
            return w;
        }
    }
    return nullptr;
}

TEST(TapeFrame, FollowsTheEndUnlessScrolledUp) {
    FrameHarness h;
    h.run_frame({testing::typed(std::string(600, 'e'))});
    h.run_frame();
    h.run_frame();
    ImGuiWindow* scroll = tape_scroll_window();
    ASSERT_NE(scroll, nullptr);
    ASSERT_GT(scroll->ScrollMax.y, 0);
    EXPECT_EQ(scroll->Scroll.y, scroll->ScrollMax.y);

    // Scrolled up by the user: more text does not pull the view down.
    ImGui::SetScrollY(scroll, 0);
    h.run_frame();
    h.run_frame({testing::typed(std::string(300, 't'))});
    h.run_frame();
    h.run_frame();
    EXPECT_EQ(scroll->Scroll.y, 0);

    // Back at the bottom it follows again.
    ImGui::SetScrollY(scroll, scroll->ScrollMax.y);
    h.run_frame();
    h.run_frame({testing::typed(std::string(300, 'a'))});
    h.run_frame();
    h.run_frame();
    EXPECT_GT(scroll->ScrollMax.y, 0);
    EXPECT_EQ(scroll->Scroll.y, scroll->ScrollMax.y);
}

TEST(TapeFrame, NarrowerWindowBreaksLinesAgain) {
    FrameHarness h;
    h.run_frame({testing::typed("hello world")});
    h.run_frame();
    const auto wide = h.find_text("HELLOWORLD");
    ASSERT_TRUE(wide);
    h.io().DisplaySize = ImVec2(400, 720);
    h.run_frame();
    const auto hello = testing::find_exact(h, "HELLO");
    const auto world = testing::find_exact(h, "WORLD");
    ASSERT_TRUE(hello && world);
    EXPECT_NEAR(world->min.y - hello->min.y, ROW_HEIGHT, 0.5f);
}

}  // namespace
}  // namespace clatterbox
