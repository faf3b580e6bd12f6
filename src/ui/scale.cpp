// The one conversion from logical points to pixels, and where the scale comes from.
#include "ui/scale.h"

#include <algorithm>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <string>

namespace clatterbox {

std::optional<float> parse_scale(std::string_view text) {
    // strtof would follow the C locale's decimal point: parse the text itself.
    float value = 0;
    const char* first = text.data();
    const char* last = text.data() + text.size();
    const auto [end, error] = std::from_chars(first, last, value, std::chars_format::fixed);
    if (error != std::errc() || end != last || !(value >= MIN_SCALE && value <= MAX_SCALE)) {
        return std::nullopt;
    }
    return value;
}

float choose_scale(const char* env, std::optional<float> system, float drawable_ratio) {
    if (env != nullptr) {
        if (const std::optional<float> chosen = parse_scale(env)) {
            return *chosen;
        }
    }
    auto fit = [](float value) { return std::clamp(value, MIN_SCALE, MAX_SCALE); };
    if (system && std::isfinite(*system) && *system > 0) {
        return fit(*system);
    }
    if (std::isfinite(drawable_ratio) && drawable_ratio > 0) {
        return fit(drawable_ratio);
    }
    return 1.0f;
}

void begin_scaled_frame(ImGuiIO& io, float scale, ImVec2 pixels, ImVec2 window_units) {
    const ImVec2 logical(pixels.x / scale, pixels.y / scale);
    io.DisplaySize = logical;
    io.DisplayFramebufferScale = ImVec2(scale, scale);
    if (io.MousePos.x != -FLT_MAX && window_units.x > 0 && window_units.y > 0) {
        io.MousePos = ImVec2(io.MousePos.x * logical.x / window_units.x,
                             io.MousePos.y * logical.y / window_units.y);
    }
}

namespace {

// Whether the four vertices from `v` are one glyph: an axis-aligned rectangle textured with a
// rectangle of the atlas that is not a single texel (filled shapes use one white texel, and
// textured lines one row of texels).
bool is_glyph_quad(const ImDrawVert* v) {
    const ImDrawVert& a = v[0];
    const ImDrawVert& b = v[1];
    const ImDrawVert& c = v[2];
    const ImDrawVert& d = v[3];
    return a.pos.y == b.pos.y && b.pos.x == c.pos.x && c.pos.y == d.pos.y && d.pos.x == a.pos.x &&
           a.uv.y == b.uv.y && b.uv.x == c.uv.x && c.uv.y == d.uv.y && d.uv.x == a.uv.x &&
           a.uv.x != b.uv.x && a.uv.y != d.uv.y;
}

}  // namespace

void to_pixels(ImDrawData& data) {
    const float scale = data.FramebufferScale.x;
    if (scale == 1.0f) {
        return;
    }
    for (int l = 0; l < data.CmdListsCount; ++l) {
        ImDrawList& list = *data.CmdLists[l];
        ImDrawVert* v = list.VtxBuffer.Data;
        const int n = list.VtxBuffer.Size;
        int i = 0;
        while (i < n) {
            if (i + 4 <= n && is_glyph_quad(v + i)) {
                // ImGui puts a text's first glyph on a whole point; put every glyph on a whole
                // pixel, or it would be sampled between texels and blur.
                const float dx = std::round(v[i].pos.x * scale) - v[i].pos.x * scale;
                const float dy = std::round(v[i].pos.y * scale) - v[i].pos.y * scale;
                for (int k = i; k < i + 4; ++k) {
                    v[k].pos = ImVec2(v[k].pos.x * scale + dx, v[k].pos.y * scale + dy);
                }
                i += 4;
                continue;
            }
            v[i].pos = ImVec2(v[i].pos.x * scale, v[i].pos.y * scale);
            ++i;
        }
    }
    data.ScaleClipRects(ImVec2(scale, scale));
    data.DisplayPos = ImVec2(data.DisplayPos.x * scale, data.DisplayPos.y * scale);
    data.DisplaySize = ImVec2(data.DisplaySize.x * scale, data.DisplaySize.y * scale);
    data.FramebufferScale = ImVec2(1, 1);
}

}  // namespace clatterbox
