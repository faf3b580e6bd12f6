// The status line: one row that never wraps, painted item by item and cut at the panel's edge.
#include "ui/status_line.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>

#include "keyer/timing.h"
#include "settings/settings_rules.h"
#include "ui/draw_util.h"
#include "ui/panels.h"

namespace clatterbox {

std::string_view state_word(const KeyerView& view) {
    if (view.paused) {
        return "Paused";
    }
    if (!view.current) {
        return "Ready - just start typing";
    }
    return "Sending";
}

std::string prosign_group_text(std::string_view letters) {
    std::string text = "Prosign <";
    for (const char c : letters) {
        text += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    }
    return text + ": > sends it as one";
}

std::string buffer_text(const SendCounts& queued, const Settings& settings) {
    const double seconds = waiting_seconds(queued, settings.wpm, overall_speed(settings));
    const auto n = static_cast<unsigned long long>(queued.letters);
    // Halfway values go to the even neighbour: nearbyint under the default rounding mode.
    const double whole = std::nearbyint(seconds);
    std::array<char, 96> text{};
    std::snprintf(text.data(), text.size(), "Buffer: %llu character%s waiting, about %.0f s", n,
                  n == 1 ? "" : "s", whole);
    return std::string(text.data());
}

namespace {

constexpr float STATUS_SEPARATOR_WIDTH = 6;

}  // namespace

void draw_status_line(const App& app, const KeyerView& view) {
    ImDrawList* draw = ImGui::GetWindowDrawList();
    ImFont* font = ImGui::GetFont();
    const float size = ImGui::GetFontSize();
    const float gap = ImGui::GetStyle().ItemSpacing.x;
    const ImVec2 origin = ImGui::GetCursorScreenPos();
    const float height = ImGui::GetTextLineHeight();
    float x = origin.x;

    auto text = [&](std::string_view s, ImU32 colour) {
        draw->AddText(font, size, ImVec2(x, origin.y), colour, s.data(), s.data() + s.size());
        x += text_size(font, size, s).x + gap;
    };
    auto separator = [&]() {
        // A whole pixel: AddLine adds the half that centres a one-pixel line on it.
        const float line_x = std::floor(x + STATUS_SEPARATOR_WIDTH / 2);
        draw->AddLine(ImVec2(line_x, origin.y), ImVec2(line_x, origin.y + height),
                      ImGui::GetColorU32(ImGuiCol_Separator));
        x += STATUS_SEPARATOR_WIDTH + gap;
    };

    text(state_word(view), to_u32(BRIGHT_TEXT));
    separator();
    text(buffer_text(view.queued_counts, app.settings), ImGui::GetColorU32(ImGuiCol_Text));
    separator();
    // The letters of a prosign being typed are not queued yet: they show here meanwhile.
    if (app.live_group.is_open()) {
        text(prosign_group_text(app.live_group.letters()), to_u32(BRIGHT_TEXT));
    } else {
        text(KEY_HELP, to_u32(MUTED_TEXT));
    }
    // The frame update has dropped a notice that is no longer fresh.
    if (app.notice) {
        separator();
        text(app.notice->text, to_u32(AMBER));
    }
    // The line is one item exactly as wide as the panel: what passes its edge is clipped, and
    // the panel never grows or wraps for it.
    ImGui::Dummy(ImVec2(ImGui::GetContentRegionAvail().x, height));
}

}  // namespace clatterbox
