// The tape view: measures and breaks the frame's cells into lines every frame and paints only the
// cells that meet the visible part of its scroll area.
#include "ui/tape.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "keyer/morse.h"
#include "keyer/signs.h"
#include "keyer/utf8.h"
#include "ui/draw_util.h"
#include "ui/panels.h"

namespace clatterbox {

namespace {

constexpr float TAPE_FRAME_ROUNDING = 6;
constexpr float TAPE_FRAME_MARGIN = 10;
constexpr float TAPE_CHAR_SIZE = 20;
constexpr float TAPE_CHAR_CENTRE_Y = 18;
constexpr float TAPE_CODE_CENTRE_Y = 40;
constexpr float TAPE_HINT_SIZE = 15;
constexpr float TAPE_HINT_LEFT = 4;
constexpr float TAPE_HINT_TOP = 6;
constexpr float KEYING_BACKGROUND_ROUNDING = 4;

}  // namespace

float code_width(std::string_view code, float scale) {
    if (code.empty()) {
        return 0;
    }
    float w = 0;
    for (char c : code) {
        w += (c == '-' ? DASH_WIDTH : DOT_WIDTH) * scale;
    }
    return w + SYMBOL_GAP * scale * static_cast<float>(code.size() - 1);
}

CellText cell_text(char32_t ch) {
    CellText text;
    if (is_setting_item(ch)) {
        return text;
    }
    const ProsignLetters letters = prosign_letters(ch);
    if (letters.size > 0) {
        std::copy(letters.letters.begin(), letters.letters.begin() + letters.size,
                  text.bytes.begin());
        text.size = letters.size;
        text.prosign = true;
        return text;
    }
    text.size = static_cast<std::uint8_t>(encode_utf8(ch, text.bytes.data()));
    return text;
}

float cell_width_uncached(char32_t ch) {
    if (ch == U' ') {
        return SPACE_WIDTH;
    }
    if (is_setting_item(ch)) {
        return 0;
    }
    const std::optional<Code> code = code_of(ch);
    float w = code ? code_width(code->view(), 1.0f) : 0.0f;
    // A prosign's letters may be wider than its code (<EE> is two dots).
    w = std::max(w, static_cast<float>(prosign_letters(ch).size) * MONO_ADVANCE * TAPE_CHAR_SIZE);
    return (w > MIN_CODE_WIDTH ? w : MIN_CODE_WIDTH) + CELL_PADDING;
}

// Built during static initialisation from constant tables only (the Morse table is constexpr).
const std::array<float, 128> ASCII_CELL_WIDTHS = [] {
    std::array<float, 128> widths{};
    for (char32_t ch = 0; ch < widths.size(); ++ch) {
        widths[ch] = cell_width_uncached(ch);
    }
    return widths;
}();

std::string skipped_text(const KeyerView& view) {
    // Count as the status line does: the space is not a character waiting.
    std::uint64_t letters = view.queued_counts.letters;
    // Nor are the setting items, which the Keyer leaves out of its counts.
    for (const std::vector<char32_t>* copied : {&view.queued, &view.queued_back}) {
        for (const char32_t ch : *copied) {
            letters -= ch == U' ' || is_setting_item(ch) ? 0 : 1;
        }
    }
    return "... " + std::to_string(letters) + " more character" + (letters == 1 ? "" : "s") +
           " waiting ...";
}

Rgb char_colour(CellState state) {
    switch (state) {
        case CellState::Sent:
            return SENT_COLOUR;
        case CellState::Keying:
            return AMBER;
        case CellState::Waiting:
            break;
    }
    return WAITING_COLOUR;
}

Rgb keying_symbol_colour(std::uint64_t i, std::uint64_t symbol, bool key_down) {
    if (i < symbol) {
        return SENT_COLOUR;
    }
    if (i == symbol) {
        return key_down ? AMBER : SENT_COLOUR;
    }
    return WAITING_COLOUR;
}

Rgb symbol_colour(const TapeCell& cell, std::uint64_t i) {
    switch (cell.state) {
        case CellState::Sent:
            return SENT_COLOUR;
        case CellState::Keying:
            return keying_symbol_colour(i, cell.symbol, cell.key_down);
        case CellState::Waiting:
            break;
    }
    return WAITING_COLOUR;
}

namespace {

void paint_cell(ImDrawList* draw, ImFont* mono, const TapeCell& cell, ImVec2 min, ImVec2 max) {
    if (cell.state == CellState::Keying) {
        draw->AddRectFilled(ImVec2(min.x + 1, min.y + 1), ImVec2(max.x - 1, max.y - 1),
                            to_u32(KEYING_BACKGROUND), KEYING_BACKGROUND_ROUNDING);
    }
    const float mid = (min.x + max.x) / 2;
    const CellText text = cell_text(cell.ch);
    const ImU32 colour = to_u32(char_colour(cell.state));
    const ImVec2 centre(mid, min.y + TAPE_CHAR_CENTRE_Y);
    draw_text(draw, mono, TAPE_CHAR_SIZE, centre, Anchor::Center, colour, text.view());
    if (text.prosign) {
        draw_prosign_bar(draw, mono, TAPE_CHAR_SIZE, centre, colour, text.view());
    }
    if (const std::optional<Code> code = code_of(cell.ch)) {
        draw_code(draw, code->view(), ImVec2(mid, min.y + TAPE_CODE_CENTRE_Y), 1.0f,
                  [&](std::uint64_t i) { return to_u32(symbol_colour(cell, i)); });
    }
}

// Paints the cells that meet the visible part of the scroll area as break_lines places them,
// `first_row` rows below `origin`. Returns the number of lines.
template <class Cells>
std::size_t paint_cells(ImDrawList* draw, ImFont* mono, const Cells& cells, ImVec2 origin,
                        float width, std::size_t first_row) {
    const ImVec2 clip_min = draw->GetClipRectMin();
    const ImVec2 clip_max = draw->GetClipRectMax();
    // Rows far down a long text are millions of points away: add in double. Only a row's first
    // cell works out whether the row is visible.
    std::size_t row_seen = SIZE_MAX;
    float top = 0;
    bool row_visible = false;
    return break_lines(cells, width, [&](std::size_t i, float x, std::size_t row) {
        if (row != row_seen) {
            row_seen = row;
            top = static_cast<float>(static_cast<double>(origin.y) +
                                     static_cast<double>(first_row + row) * ROW_HEIGHT);
            row_visible = top < clip_max.y && top + ROW_HEIGHT > clip_min.y;
        }
        if (!row_visible) {
            return;
        }
        const char32_t ch = cells.ch(i);
        if (ch == U' ' || is_setting_item(ch)) {
            return;
        }
        const float left = origin.x + x;
        const float right = left + cell_width(ch);
        if (left >= clip_max.x || right <= clip_min.x) {
            return;
        }
        paint_cell(draw, mono, cells[i], ImVec2(left, top), ImVec2(right, top + ROW_HEIGHT));
    });
}

// The back stretch of a long queue, all waiting.
struct WaitingCells {
    std::span<const char32_t> chars;
    std::size_t size() const { return chars.size(); }
    char32_t ch(std::size_t i) const { return chars[i]; }
    TapeCell operator[](std::size_t i) const { return TapeCell{chars[i], CellState::Waiting}; }
};

// The scroll area's content: the cells, or the hint when there are none. A queue too long to copy
// whole shows its front stretch, a line telling how many wait between, and its back stretch.
void draw_tape_content(App& app, const KeyerView& view) {
    ImDrawList* draw = ImGui::GetWindowDrawList();
    const ImVec2 origin = ImGui::GetCursorScreenPos();
    const float width = ImGui::GetContentRegionAvail().x;
    TapeCells cells(view);
    std::size_t lines = 1;
    if (cells.size() == 0 && view.queued_total == 0) {
        draw_text(draw, pick_font(app.fonts, FontFace::Proportional, TAPE_HINT_SIZE),
                  TAPE_HINT_SIZE, ImVec2(origin.x + TAPE_HINT_LEFT, origin.y + TAPE_HINT_TOP),
                  Anchor::LeftTop, to_u32(MUTED_TEXT), TAPE_HINT);
    } else {
        ImFont* mono = pick_font(app.fonts, FontFace::Mono, TAPE_CHAR_SIZE);
        lines = paint_cells(draw, mono, cells, origin, width, 0);
        if (view.queued_skipped() > 0) {
            const double top =
                static_cast<double>(origin.y) + static_cast<double>(lines) * ROW_HEIGHT;
            const std::string text = skipped_text(view);
            draw_text(draw, pick_font(app.fonts, FontFace::Proportional, TAPE_HINT_SIZE),
                      TAPE_HINT_SIZE,
                      ImVec2(origin.x + TAPE_HINT_LEFT, static_cast<float>(top + ROW_HEIGHT / 2)),
                      Anchor::LeftCenter, to_u32(MUTED_TEXT), text);
            ++lines;
            lines += paint_cells(draw, mono, WaitingCells{view.queued_back}, origin, width, lines);
        }
    }
    ImGui::Dummy(ImVec2(width, static_cast<float>(static_cast<double>(lines) * ROW_HEIGHT)));
}

}  // namespace

void draw_tape(App& app, const KeyerView& view) {
    ImGui::TextColored(to_vec4(MUTED_TEXT), "Tape");

    ImGui::PushStyleVar(ImGuiStyleVar_ChildRounding, TAPE_FRAME_ROUNDING);
    ImGui::PushStyleVar(ImGuiStyleVar_ChildBorderSize, 1.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(TAPE_FRAME_MARGIN, TAPE_FRAME_MARGIN));
    ImGui::PushStyleColor(ImGuiCol_ChildBg, to_u32(PANEL_FILL));
    ImGui::PushStyleColor(ImGuiCol_Border, to_u32(OUTLINE));
    ImGui::BeginChild("tape_frame", ImGui::GetContentRegionAvail(), true,
                      ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse);
    ImGui::PopStyleColor(2);
    ImGui::PopStyleVar(3);

    // The scroll area fills the frame; it has no fill, outline or margin of its own.
    ImGui::PushStyleColor(ImGuiCol_ChildBg, IM_COL32(0, 0, 0, 0));
    ImGui::BeginChild("tape_scroll", ImGui::GetContentRegionAvail(), false,
                      ImGuiWindowFlags_NoMove);
    ImGui::PopStyleColor();
    // Scroll position and maximum are still those of the previous frame here: stay at the end
    // only if the user left the view there.
    const bool follow_end = ImGui::GetScrollY() >= ImGui::GetScrollMaxY();
    draw_tape_content(app, view);
    if (follow_end) {
        ImGui::SetScrollHereY(1.0f);
    }
    ImGui::EndChild();

    ImGui::EndChild();
}

}  // namespace clatterbox
