// Checks on what the panels drew, shared by the panel tests: where a drawn text stands, and which
// colours the shapes inside a rectangle were painted in.
#pragma once

#include <imgui.h>

#include <cmath>
#include <optional>
#include <string>
#include <string_view>

#include "ui/harness.h"
#include "ui/palette.h"

namespace clatterbox::testing {

// The rectangle of the glyphs of `text` (ASCII, spaces ignored) inside the first drawn line that
// contains it; unlike find_text this is only the matching part of a longer line.
inline std::optional<DrawnText> find_exact(const FrameHarness& harness, std::string_view text) {
    std::u32string needle;
    for (char c : text) {
        if (c != ' ') {
            needle += static_cast<char32_t>(static_cast<unsigned char>(c));
        }
    }
    for (const DrawnText& run : harness.drawn_texts()) {
        std::u32string chars;
        for (const DrawnGlyph& g : run.glyphs) {
            chars += g.ch;
        }
        const std::size_t at = chars.find(needle);
        if (at == std::u32string::npos) {
            continue;
        }
        DrawnText part;
        part.text = std::string(text);
        part.glyphs.assign(run.glyphs.begin() + static_cast<long>(at),
                           run.glyphs.begin() + static_cast<long>(at + needle.size()));
        part.min = part.glyphs.front().min;
        part.max = part.glyphs.front().max;
        for (const DrawnGlyph& g : part.glyphs) {
            part.min = ImVec2(std::fmin(part.min.x, g.min.x), std::fmin(part.min.y, g.min.y));
            part.max = ImVec2(std::fmax(part.max.x, g.max.x), std::fmax(part.max.y, g.max.y));
        }
        return part;
    }
    return std::nullopt;
}

inline ImVec2 centre_of(const DrawnText& text) {
    return ImVec2((text.min.x + text.max.x) / 2, (text.min.y + text.max.y) / 2);
}

// Clicks the middle of `text` as drawn; false when it is not drawn.
inline bool click_exact(FrameHarness& harness, std::string_view text) {
    const auto found = find_exact(harness, text);
    if (!found) {
        return false;
    }
    harness.click(centre_of(*found));
    return true;
}

// Number of opaque vertices painted in `colour` inside [min, max] in the last frame (anti-aliased
// fringes, which fade to transparent, are not counted).
inline int count_opaque(const FrameHarness& harness, Rgb colour, ImVec2 min, ImVec2 max) {
    const ImDrawData* data = harness.draw_data();
    const ImU32 wanted = IM_COL32(colour.r, colour.g, colour.b, 255);
    int count = 0;
    for (int l = 0; data && l < data->CmdListsCount; ++l) {
        for (const ImDrawVert& v : data->CmdLists[l]->VtxBuffer) {
            if (v.col == wanted && v.pos.x >= min.x && v.pos.x <= max.x && v.pos.y >= min.y &&
                v.pos.y <= max.y) {
                ++count;
            }
        }
    }
    return count;
}

// Number of vertices in `colour` with any opacity, anywhere in the last frame.
inline int count_colour(const FrameHarness& harness, Rgb colour) {
    const ImDrawData* data = harness.draw_data();
    const ImU32 rgb = IM_COL32(colour.r, colour.g, colour.b, 0);
    int count = 0;
    for (int l = 0; data && l < data->CmdListsCount; ++l) {
        for (const ImDrawVert& v : data->CmdLists[l]->VtxBuffer) {
            if ((v.col & ~IM_COL32_A_MASK) == rgb) {
                ++count;
            }
        }
    }
    return count;
}

}  // namespace clatterbox::testing
