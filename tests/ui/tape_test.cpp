// The tape: code and cell widths, line breaking, symbol colours, and the view as drawn (hint,
// keying colours, following the end).
#include "ui/tape.h"

#include <imgui_internal.h>

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "keyer/signs.h"
#include "ui/draw_util.h"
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

namespace prosigns {

const char32_t AR = *make_prosign("AR");  // .-.-. : 3 dots, 2 dashes, 4 gaps = 84 points

// A prosign is one cell: its code, or its letters where they are wider, and the padding; the
// setting items take no room at all.
TEST(CellWidth, ProsignsAreOneCellSettingItemsNone) {
    EXPECT_EQ(cell_width(AR), 94);
    EXPECT_EQ(cell_width(*make_prosign("EE")), 2 * MONO_ADVANCE * 20 + 10);  // code 21 wide
    for (const char32_t item : {speed_item(30), weighting_item(-10), HALF_SPACE, tune_item(2)}) {
        EXPECT_EQ(cell_width(item), 0) << std::hex << static_cast<unsigned>(item);
        EXPECT_EQ(cell_text(item).size, 0u);
    }
    EXPECT_EQ(cell_text(AR).view(), "AR");
    EXPECT_TRUE(cell_text(AR).prosign);
    EXPECT_EQ(cell_text(U'\u00C4').view(), "\u00C4");
    EXPECT_FALSE(cell_text(U'A').prosign);
}

// Pasted "<AR>" is one waiting cell: the letters A and R side by side over the middle of one code,
// no bracket drawn; its first dot lights when it is keyed.
TEST(TapeFrame, PastedProsignIsOneCellWithItsLettersAndCode) {
    FrameHarness h;
    h.run_frame({testing::pasted("<ar>")});
    EXPECT_EQ(h.keyer_view().queued, std::vector<char32_t>{AR});
    h.run_frame();
    const auto letters = testing::find_exact(h, "AR");
    ASSERT_TRUE(letters);
    EXPECT_FALSE(h.has_text("<"));
    EXPECT_FALSE(h.has_text(">"));
    const auto cell = tape_cell(h, U'A');
    ASSERT_TRUE(cell);
    const float mid = testing::centre_of(*letters).x;
    const float y = cell->top + 40;
    auto colour_at = [&](float from, float to, Rgb colour) {
        return testing::count_opaque(h, colour, ImVec2(mid + from, y - 5), ImVec2(mid + to, y + 5));
    };
    // Dot, dash, dot, dash, dot over 84 points centred on the letters.
    EXPECT_GT(colour_at(-42, -35, WAITING_COLOUR), 0);
    EXPECT_GT(colour_at(-25, -10, WAITING_COLOUR), 0);
    EXPECT_GT(colour_at(-3, 3, WAITING_COLOUR), 0);
    EXPECT_GT(colour_at(10, 25, WAITING_COLOUR), 0);
    EXPECT_GT(colour_at(35, 42, WAITING_COLOUR), 0);
    EXPECT_EQ(colour_at(44, 80, WAITING_COLOUR), 0);
    EXPECT_EQ(colour_at(-80, -44, WAITING_COLOUR), 0);

    h.render_keyer_seconds(0.03);  // inside the first dot
    h.run_frame();
    EXPECT_GT(colour_at(-42, -35, AMBER), 0);
    EXPECT_GT(colour_at(-25, -10, WAITING_COLOUR), 0);
    for (const testing::DrawnGlyph& g : h.drawn_glyphs()) {
        if (std::fabs(g.size - 20) < 0.5f && (g.ch == U'A' || g.ch == U'R')) {
            EXPECT_EQ(g.colour, to_u32(AMBER)) << static_cast<char>(g.ch);
        }
    }
}

// A setting item between two letters is not drawn and takes no room: E's cell ends where T's
// begins, and the status line counts two characters waiting.
TEST(TapeFrame, SettingItemsAreNeitherDrawnNorCounted) {
    FrameHarness h;
    h.app().keyer.with_lock([](Keyer& k) {
        const char32_t items[] = {U'E', speed_item(30), weighting_item(20), U'T'};
        k.enqueue(items);
    });
    h.run_frame();
    h.run_frame();
    const auto e = tape_cell(h, U'E');
    const auto t = tape_cell(h, U'T');
    ASSERT_TRUE(e && t);
    EXPECT_FLOAT_EQ(t->mid - e->mid, cell_width(U'E') / 2 + cell_width(U'T') / 2);
    EXPECT_TRUE(h.has_text("Buffer: 2 characters waiting")) << "two waiting, not four";
}

}  // namespace prosigns

}  // namespace
}  // namespace clatterbox
