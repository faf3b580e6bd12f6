// The fonts the window draws with, baked once by the window shell at the sizes the panels use.
// Headless runs (tests) have no Fonts: every lookup then gives the toolkit's current font, which
// ImGui draws at whatever size is asked.
#pragma once

#include <memory>

struct ImFont;
struct ImFontAtlas;

namespace clatterbox {

enum class FontFace { Proportional, Mono };

struct Fonts;  // defined in fonts.cpp; owned by the window shell

// The baked font of `face` whose size is nearest to `size` points, or the toolkit's current font
// when `fonts` is null or has no such face. Draw with it at exactly `size`
// (ImDrawList::AddText(font, size, ...), or PushFont plus SetWindowFontScale for widgets).
ImFont* pick_font(const Fonts* fonts, FontFace face, float size);

struct FontsDeleter {
    void operator()(Fonts* fonts) const;
};
using FontsPtr = std::unique_ptr<Fonts, FontsDeleter>;

// Window thread, before the renderer uploads the atlas: finds the fonts (fontconfig on Linux, the
// Windows fonts folder on Windows) and adds every size, times `scale` (pixels per logical point),
// to `atlas`; the proportional 12.5 point font becomes the default, and the context's global font
// scale becomes 1 / `scale`, so that every size stays in logical points. A font that cannot be
// found or read is left out and its sizes fall back to the toolkit's built-in font, so this never
// fails. The atlas owns the ImFonts: the result must not outlive it.
FontsPtr load_fonts(ImFontAtlas& atlas, float scale = 1.0f);

// Window thread, between frames: clears `atlas` and bakes `fonts` again at `scale`, in place (so
// whoever holds `fonts` keeps it). The renderer's font texture must be made again afterwards.
void rebake_fonts(Fonts& fonts, ImFontAtlas& atlas, float scale);

// The scale `fonts` are baked at (1 for null).
float fonts_scale(const Fonts* fonts);

}  // namespace clatterbox
