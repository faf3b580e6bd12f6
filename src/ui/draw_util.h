// Small drawing helpers shared by the panels: palette colours as toolkit colours, sized and
// anchored text, a scoped font for widgets.
#pragma once

#include <imgui.h>

#include <cstdint>
#include <string_view>

#include "ui/fonts.h"
#include "ui/palette.h"

namespace clatterbox {

constexpr ImU32 to_u32(Rgb c, std::uint8_t alpha = 255) {
    return IM_COL32(c.r, c.g, c.b, alpha);
}

inline ImVec4 to_vec4(Rgb c) {
    return ImVec4(c.r / 255.0f, c.g / 255.0f, c.b / 255.0f, 1.0f);
}

// Which point of a text's box is placed on the given position.
enum class Anchor { LeftTop, Center, LeftCenter, RightCenter };

// The size of `text` in `font` drawn at `size` points.
ImVec2 text_size(ImFont* font, float size, std::string_view text);

// Draws `text` at `size` points with its `anchor` point on `pos`.
void draw_text(ImDrawList* draw, ImFont* font, float size, ImVec2 pos, Anchor anchor, ImU32 colour,
               std::string_view text);

// The bar over a prosign's letters, as prosigns are written ("AR" barred), for `text` drawn at
// `size` points centred on `centre`: a line across the letters above their capitals.
void draw_prosign_bar(ImDrawList* draw, ImFont* font, float size, ImVec2 centre, ImU32 colour,
                      std::string_view text);

// Makes widgets drawn in its scope use `face` at `size` points. Ends before any tooltip or pop-up
// is opened, since the font stack is shared by every window of the frame.
class ScopedFont {
  public:
    ScopedFont(const Fonts* fonts, FontFace face, float size);
    ~ScopedFont();
    ScopedFont(const ScopedFont&) = delete;
    ScopedFont& operator=(const ScopedFont&) = delete;

    ImFont* font() const { return font_; }

  private:
    ImFont* font_;
    float old_scale_;
};

}  // namespace clatterbox
