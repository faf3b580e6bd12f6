// The tape: what was sent, the character being sent and what waits, one cell per character with
// its code drawn as dots and bars, broken into lines at word boundaries. The measuring, the line
// breaking and the colours are pure functions; draw_tape paints their results.
#pragma once

#include <imgui.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "keyer/keyer.h"
#include "ui/palette.h"

namespace clatterbox {

inline constexpr float ROW_HEIGHT = 56;
inline constexpr float SPACE_WIDTH = 26;
inline constexpr float MIN_CODE_WIDTH = 14;
inline constexpr float CELL_PADDING = 10;

// Code drawing at scale 1: a dot is DOT_WIDTH wide, a dash DASH_WIDTH, both SYMBOL_HEIGHT high,
// SYMBOL_GAP apart.
inline constexpr float DOT_WIDTH = 8;
inline constexpr float DASH_WIDTH = 20;
inline constexpr float SYMBOL_HEIGHT = 8;
inline constexpr float SYMBOL_GAP = 5;

inline constexpr Rgb KEYING_BACKGROUND{58, 46, 24};

enum class CellState { Sent, Keying, Waiting };

struct TapeCell {
    char32_t ch = U' ';
    CellState state = CellState::Sent;
    std::uint64_t symbol = 0;  // Keying only: the symbol being keyed or in its gap
    bool key_down = false;     // Keying only: the tone sounds
};

// The frame's cells in order, read in place from the frame's copy: one Sent cell per character
// of `tape_tail`, one Keying cell for `current` if present, one Waiting cell per queued
// character. Borrows the view: it must outlive this object.
class TapeCells {
  public:
    explicit TapeCells(const KeyerView& view)
        : sent_(view.tape_tail), current_(view.current), queued_(view.queued) {}

    std::size_t size() const { return sent_.size() + (current_ ? 1 : 0) + queued_.size(); }

    char32_t ch(std::size_t i) const {
        if (i < sent_.size()) {
            return sent_[i];
        }
        i -= sent_.size();
        if (current_) {
            if (i == 0) {
                return current_->ch;
            }
            --i;
        }
        return queued_[i];
    }

    TapeCell operator[](std::size_t i) const {
        if (i < sent_.size()) {
            return TapeCell{sent_[i], CellState::Sent};
        }
        std::size_t j = i - sent_.size();
        if (current_ && j == 0) {
            return TapeCell{current_->ch, CellState::Keying, current_->symbol, current_->key_down};
        }
        return TapeCell{ch(i), CellState::Waiting};
    }

  private:
    std::span<const char32_t> sent_;
    const std::optional<CurrentChar>& current_;
    std::span<const char32_t> queued_;
};

// Width of a code ("." and "-", a Code's view) drawn at `scale`: dots, dashes and the gaps
// between them.
float code_width(std::string_view code, float scale);

// What a cell shows of an item: a character as itself, a prosign as its letters ("AR", drawn
// with a bar over them); nothing for the setting items (keyer/signs.h), which are never drawn.
struct CellText {
    std::array<char, 8> bytes{};
    std::uint8_t size = 0;
    bool prosign = false;
    std::string_view view() const { return {bytes.data(), size}; }
};
CellText cell_text(char32_t ch);

// Width of a tape cell holding `ch`: its code's or its letters', whichever is wider, and its
// padding; 0 for a setting item. Every character with a code is ASCII, so their widths come
// from a table worked out once, at start-up; prosigns are worked out as they come.
float cell_width_uncached(char32_t ch);
extern const std::array<float, 128> ASCII_CELL_WIDTHS;
inline float cell_width(char32_t ch) {
    return ch < ASCII_CELL_WIDTHS.size() ? ASCII_CELL_WIDTHS[ch] : cell_width_uncached(ch);
}

// The line that stands for the waiting characters a long queue's copy left out between its two
// ends: "... {n} more characters waiting ...", counted as the status line counts.
std::string skipped_text(const KeyerView& view);

// Colour of the character of a cell in `state`.
Rgb char_colour(CellState state);

// Colour of symbol `i` of a keying character's code: sent before `symbol`, lit at `symbol`
// while the key is down, waiting after it.
Rgb keying_symbol_colour(std::uint64_t i, std::uint64_t symbol, bool key_down);

// Colour of symbol `i` of the code of `cell`.
Rgb symbol_colour(const TapeCell& cell, std::uint64_t i);

// Breaks `cells` into lines of `width`: words move whole to the next line when they fit on a
// line of their own, longer words break between characters, and spaces never start a line.
// Calls place(index, x, row) for every cell in order, then returns the number of lines (at least
// 1). One pass; allocates nothing.
template <class Cells, class Place>
std::size_t break_lines(const Cells& cells, float width, Place&& place) {
    // The widths of the word being placed, so each cell is read and measured once; a longer word
    // is measured again as it is placed.
    constexpr std::size_t KEPT = 64;
    std::array<float, KEPT> kept;
    const std::size_t n = cells.size();
    float x = 0;
    std::size_t row = 0;
    std::size_t i = 0;
    while (i < n) {
        char32_t ch = cells.ch(i);
        if (ch == U' ') {
            place(i, x, row);
            x += SPACE_WIDTH;
            ++i;
            continue;
        }
        std::size_t end = i;
        float word = 0;
        for (; end < n && ch != U' '; ch = ++end < n ? cells.ch(end) : U' ') {
            const float w = cell_width(ch);
            if (end - i < KEPT) {
                kept[end - i] = w;
            }
            word += w;
        }
        if (x > 0 && word <= width && x + word > width) {
            ++row;
            x = 0;
        }
        for (std::size_t k = 0; i < end; ++i, ++k) {
            const float w = k < KEPT ? kept[k] : cell_width(cells.ch(i));
            if (x > 0 && x + w > width) {
                ++row;
                x = 0;
            }
            place(i, x, row);
            x += w;
        }
    }
    return row + 1;
}

// The advance of one letter of the tape's and the card's monospaced face, in points per point of
// its size (DejaVu Sans Mono's, and near enough for the fallback faces).
inline constexpr float MONO_ADVANCE = 0.6f;

// Paints `code` centred horizontally on centre.x with centre.y as the middle of its symbols;
// colour_of(i) gives the ImU32 colour of symbol i.
template <class ColourOf>
void draw_code(ImDrawList* draw, std::string_view code, ImVec2 centre, float scale,
               ColourOf&& colour_of) {
    float x = centre.x - code_width(code, scale) / 2;
    const float half = SYMBOL_HEIGHT / 2 * scale;
    for (std::size_t i = 0; i < code.size(); ++i) {
        ImU32 colour = colour_of(static_cast<std::uint64_t>(i));
        if (code[i] == '-') {
            draw->AddRectFilled(ImVec2(x, centre.y - half),
                                ImVec2(x + DASH_WIDTH * scale, centre.y + half), colour, half);
            x += DASH_WIDTH * scale;
        } else {
            draw->AddCircleFilled(ImVec2(x + DOT_WIDTH / 2 * scale, centre.y),
                                  DOT_WIDTH / 2 * scale, colour);
            x += DOT_WIDTH * scale;
        }
        x += SYMBOL_GAP * scale;
    }
}

// The hint shown while the tape has no cells.
inline constexpr std::string_view TAPE_HINT = "What you type shows here.";

}  // namespace clatterbox
