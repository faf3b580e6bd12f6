// Small drawing helpers shared by the panels.
#include "ui/draw_util.h"

#include <imgui_internal.h>

#include <algorithm>
#include <cfloat>

namespace clatterbox {

ImVec2 text_size(ImFont* font, float size, std::string_view text) {
    return font->CalcTextSizeA(size, FLT_MAX, 0.0f, text.data(), text.data() + text.size());
}

void draw_text(ImDrawList* draw, ImFont* font, float size, ImVec2 pos, Anchor anchor, ImU32 colour,
               std::string_view text) {
    ImVec2 box = text_size(font, size, text);
    switch (anchor) {
        case Anchor::LeftTop:
            break;
        case Anchor::Center:
            pos = ImVec2(pos.x - box.x * 0.5f, pos.y - box.y * 0.5f);
            break;
        case Anchor::LeftCenter:
            pos = ImVec2(pos.x, pos.y - box.y * 0.5f);
            break;
        case Anchor::RightCenter:
            pos = ImVec2(pos.x - box.x, pos.y - box.y * 0.5f);
            break;
    }
    draw->AddText(font, size, pos, colour, text.data(), text.data() + text.size());
}

void draw_prosign_bar(ImDrawList* draw, ImFont* font, float size, ImVec2 centre, ImU32 colour,
                      std::string_view text) {
    const float half = text_size(font, size, text).x / 2;
    // Capitals reach about 0.36 of the size above the middle of the line; the bar stands above.
    const float y = centre.y - 0.46f * size;
    draw->AddLine(ImVec2(centre.x - half, y), ImVec2(centre.x + half, y), colour,
                  std::max(1.0f, size / 14.0f));
}

ScopedFont::ScopedFont(const Fonts* fonts, FontFace face, float size)
    : font_(pick_font(fonts, face, size)), old_scale_(ImGui::GetCurrentWindow()->FontWindowScale) {
    ImGui::PushFont(font_);
    // The window's font scale multiplies the pushed font's own size and the global scale (1 over
    // the scale the fonts are baked at): scale it to exactly `size` points.
    ImGui::SetWindowFontScale(size / (font_->FontSize * ImGui::GetIO().FontGlobalScale));
}

ScopedFont::~ScopedFont() {
    // Restore the scale before popping, so the restored font is not drawn at this one.
    ImGui::SetWindowFontScale(old_scale_);
    ImGui::PopFont();
}

}  // namespace clatterbox
