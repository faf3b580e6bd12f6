// Logical points and pixels: the panels lay the window out in logical points, and one conversion
// per frame turns what they drew into the window's pixels at the system's scale (1 at 96 dpi,
// 2 on a display set to 200 %). The fonts are baked at their size times the scale (ui/fonts.h),
// so text stays sharp rather than stretched.
#pragma once

#include <imgui.h>

#include <optional>
#include <string_view>

namespace clatterbox {

inline constexpr float MIN_SCALE = 0.5f;
inline constexpr float MAX_SCALE = 4.0f;

// The value of CLATTERBOX_SCALE: a decimal number from 0.5 to 4, else none (the variable is then
// ignored).
std::optional<float> parse_scale(std::string_view text);

// The window's scale, from the first source that has one: CLATTERBOX_SCALE (`env`, null when
// unset), the system's setting (`system`: Xft.dpi / 96 on X11, the monitor's DPI / 96 on
// Windows), the ratio of the drawable's pixels to the window's size units (Wayland), else 1.
// A system value or ratio outside 0.5 to 4 is brought into that range.
float choose_scale(const char* env, std::optional<float> system, float drawable_ratio);

// Window thread, after the backends' NewFrame and before ImGui::NewFrame: the frame is laid out
// in logical points for a drawable of `pixels` at `scale`. `window_units` is the window's size in
// the units the mouse position comes in (pixels on X11 and Windows, logical units on Wayland).
void begin_scaled_frame(ImGuiIO& io, float scale, ImVec2 pixels, ImVec2 window_units);

// After ImGui::Render: turns the frame's draw data from logical points into pixels, in place, by
// its FramebufferScale, which becomes 1. Glyphs land on whole pixels, as they do at scale 1, so
// that a glyph baked at the scaled size is copied texel for pixel. At scale 1 nothing changes.
void to_pixels(ImDrawData& data);

}  // namespace clatterbox
