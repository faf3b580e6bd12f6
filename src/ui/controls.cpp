// The top panel: send and sound controls in two wrapping rows, the output box among the sound's.
// Items are measured first, placed by flow_layout, then drawn at their places.
#include "ui/controls.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>

#include "keying/keying.h"
#include "listen/listening.h"
#include "ui/draw_util.h"
#include "ui/memories.h"
#include "ui/panels.h"

namespace clatterbox {

std::vector<std::string> output_choices(std::span<const std::string> names) {
    std::vector<std::string> choices;
    choices.reserve(names.size() + 1);
    choices.emplace_back(DEFAULT_OUTPUT_TEXT);
    choices.insert(choices.end(), names.begin(), names.end());
    return choices;
}

std::optional<std::size_t> chosen_output(std::span<const std::string> names,
                                         const std::optional<std::string>& device) {
    if (!device) {
        return 0;
    }
    // Entry 0 is "Default" even when an output of that name is listed: that one is further on.
    const auto found = std::find(names.begin(), names.end(), *device);
    if (found == names.end()) {
        return std::nullopt;
    }
    return static_cast<std::size_t>(found - names.begin()) + 1;
}

std::string_view pause_button_text(bool paused) {
    return paused ? "\u25B6 Resume" : "\u23F8 Pause";
}

std::string_view pause_button_hover(bool paused) {
    return paused ? "Carry on sending" : "Finish this character, then hold";
}

float flow_layout(std::span<const FlowItem> items, float width, float gap, float line_gap,
                  std::span<FlowPlace> out) {
    float top = 0;
    std::size_t first = 0;  // first item of the current line
    while (first < items.size()) {
        // Take items onto this line while they fit; the first one always goes on.
        std::size_t end = first;
        float x = 0;
        float height = 0;
        while (end < items.size()) {
            const float left = end == first ? 0 : x + gap;
            if (end > first && left + items[end].width > width) {
                break;
            }
            out[end].x = left;
            x = left + items[end].width;
            height = std::max(height, items[end].height);
            ++end;
        }
        for (std::size_t i = first; i < end; ++i) {
            out[i].y = top + (height - items[i].height) / 2;
        }
        top += height;
        first = end;
        if (first < items.size()) {
            top += line_gap;
        }
    }
    return top;
}

namespace {

constexpr float SLIDER_TRACK_WIDTH = 100;

struct SliderLook {
    const char* id;
    const char* format;  // of the value field; null: no value shown
    const char* widest;  // the longest text the value field shows
};

constexpr SliderLook WPM_LOOK{"wpm", "%.0f wpm", "50 wpm"};
constexpr SliderLook EFFECTIVE_WPM_LOOK{"effective_wpm", "%.0f wpm overall", "50 wpm overall"};
constexpr SliderLook TONE_LOOK{"tone_hz", "%.0f Hz", "1200 Hz"};
constexpr SliderLook VOLUME_LOOK{"volume", nullptr, nullptr};

constexpr const char* STOP_TEXT = "\u25A0 Stop";
constexpr const char* STOP_HOVER = "Stop sending and empty the buffer (Esc)";
constexpr const char* CLEAR_TEXT = "Clear tape";
constexpr const char* CLEAR_HOVER = "Remove what has been sent from the screen";
constexpr const char* FARNSWORTH_TEXT = "Farnsworth";
constexpr const char* FARNSWORTH_HOVER =
    "Send each letter at full speed but leave longer gaps between letters and words";
constexpr const char* SOUND_ON_TEXT = "Sound on";
constexpr const char* OUTPUT_TEXT = "Output";
constexpr const char* OUTPUT_HOVER =
    "Where the tone is played: the system's default or an output "
    "of its own, such as a rig's sound card";

float value_field_width(const SliderLook& look) {
    return ImGui::CalcTextSize(look.widest).x + 2 * ImGui::GetStyle().FramePadding.x;
}

FlowItem slider_size(const SliderLook& look) {
    float width = SLIDER_TRACK_WIDTH;
    if (look.format) {
        width += ImGui::GetStyle().ItemInnerSpacing.x + value_field_width(look);
    }
    return {width, ImGui::GetFrameHeight()};
}

FlowItem checkbox_size(const char* text) {
    const ImGuiStyle& style = ImGui::GetStyle();
    return {ImGui::GetFrameHeight() + style.ItemInnerSpacing.x + ImGui::CalcTextSize(text).x,
            ImGui::GetFrameHeight()};
}

FlowItem label_size(std::string_view text) {
    return {ImGui::CalcTextSize(text.data(), text.data() + text.size()).x,
            ImGui::GetTextLineHeight()};
}

FlowItem separator_size() {
    return {SEPARATOR_WIDTH, ImGui::GetFrameHeight()};
}

FlowItem button_size(ImFont* font, std::string_view text, float min_width) {
    const ImVec2 padding = ImGui::GetStyle().FramePadding;
    const ImVec2 box = text_size(font, BUTTON_TEXT_SIZE, text);
    return {std::max(min_width, box.x + 2 * padding.x),
            std::max(BUTTON_HEIGHT, box.y + 2 * padding.y)};
}

void hover_text(const char* text) {
    if (ImGui::IsItemHovered()) {
        ImGui::SetTooltip("%s", text);
    }
}

// A button with 15-point text; true when clicked. The hover text opens after the font is popped,
// so the tooltip gets the body text size.
bool button(App& app, std::string_view text, const char* id, FlowItem size, const char* hover) {
    bool clicked = false;
    {
        ScopedFont font(app.fonts, FontFace::Proportional, BUTTON_TEXT_SIZE);
        ImGui::PushID(id);
        clicked = ImGui::Button(std::string(text).c_str(), ImVec2(size.width, size.height));
        ImGui::PopID();
    }
    hover_text(hover);
    return clicked;
}

void separator(FlowItem size) {
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    // A whole pixel: AddLine adds the half that centres a one-pixel line on it.
    const float x = std::floor(pos.x + size.width / 2);
    ImGui::GetWindowDrawList()->AddLine(ImVec2(x, pos.y), ImVec2(x, pos.y + size.height),
                                        ImGui::GetColorU32(ImGuiCol_Separator));
    ImGui::Dummy(ImVec2(size.width, size.height));
}

// Neither the track nor the value field turns into a text field (on Ctrl+click, a double click
// or the keyboard): what is typed always goes to the send queue, never into a control.
constexpr ImGuiSliderFlags SLIDER_FLAGS = ImGuiSliderFlags_NoInput;

// Brings the value into shape before any input, then lets the track and the value field edit it;
// an edited value goes through the same shaping.
void slider(float& value, const SettingRange& range, const SliderLook& look, bool enabled) {
    value = fit_to_range(value, range);
    ImGui::PushID(look.id);
    ImGui::BeginDisabled(!enabled);
    ImGui::SetNextItemWidth(SLIDER_TRACK_WIDTH);
    if (ImGui::SliderFloat("##track", &value, range.min, range.max, "", SLIDER_FLAGS)) {
        value = fit_to_range(value, range);
    }
    if (look.format) {
        ImGui::SameLine(0, ImGui::GetStyle().ItemInnerSpacing.x);
        ImGui::SetNextItemWidth(value_field_width(look));
        // One step per point dragged, so that rounding to the step never swallows a slow drag.
        const float speed = range.step > 0 ? static_cast<float>(range.step) : 0.01f;
        if (ImGui::DragFloat("##value", &value, speed, range.min, range.max, look.format,
                             ImGuiSliderFlags_AlwaysClamp | SLIDER_FLAGS)) {
            value = fit_to_range(value, range);
        }
    }
    ImGui::EndDisabled();
    ImGui::PopID();
}

// The output box: the outputs are listed anew each time it opens (a sound card plugged in since
// shows), and choosing one reopens the sound on it, after the box is drawn.
void output_box(App& app, FlowItem size) {
    const std::optional<std::string>& device = app.settings_file.on_air.output_device;
    const std::string preview = device.value_or(DEFAULT_OUTPUT_TEXT);
    ImGui::SetNextItemWidth(size.width);
    const bool open = ImGui::BeginCombo("##output", preview.c_str());
    if (open && !app.output_box_open) {
        app.output_names = list_outputs().names;
        // The list, sized to its entries, shows from the next frame: ask for it, since the window
        // draws only when something happens.
        if (app.request_repaint) {
            app.request_repaint();
        }
    }
    app.output_box_open = open;
    if (!open) {
        hover_text(OUTPUT_HOVER);
        return;
    }
    const std::vector<std::string> choices = output_choices(app.output_names);
    const std::optional<std::size_t> in_use = chosen_output(app.output_names, device);
    std::optional<std::size_t> picked;
    for (std::size_t i = 0; i < choices.size(); ++i) {
        ImGui::PushID(static_cast<int>(i));
        const bool selected = in_use == i;
        if (ImGui::Selectable(choices[i].c_str(), selected)) {
            picked = i;
        }
        if (selected) {
            ImGui::SetItemDefaultFocus();
        }
        ImGui::PopID();
    }
    ImGui::EndCombo();
    if (picked) {
        app.output_box_open = false;  // Selectable closes the box
        app.choose_output(*picked == 0 ? std::nullopt
                                       : std::optional<std::string>(choices[*picked]));
    }
}

void set_item_pos(ImVec2 origin, FlowPlace place) {
    ImGui::SetCursorScreenPos(ImVec2(origin.x + place.x, origin.y + place.y));
}

// The third row, only when any memory is set: one button per memory, "F1 CQ", with the text it
// queues as its hover text. A click is carried out by the frame update, as the key's press.
void memory_buttons(App& app, ImFont* font, ImVec2 origin, float width) {
    const OnAirSettings& on_air = app.settings_file.on_air;
    std::vector<std::size_t> set;
    for (std::size_t i = 0; i < on_air.memories.size(); ++i) {
        if (on_air.memories[i]) {
            set.push_back(i);
        }
    }
    if (set.empty()) {
        return;
    }
    std::vector<std::string> labels;
    std::vector<FlowItem> items;
    for (const std::size_t i : set) {
        labels.push_back(memory_label(on_air, i));
        items.push_back(button_size(font, labels.back(), MEMORY_BUTTON_MIN_WIDTH));
    }
    std::vector<FlowPlace> at(items.size());
    flow_layout(items, width, ROW_ITEM_GAP, ROW_GAP, at);
    for (std::size_t k = 0; k < set.size(); ++k) {
        set_item_pos(origin, at[k]);
        const std::string id = "memory" + std::to_string(set[k]);
        const std::string hover = memory_text(on_air, set[k])->text;
        if (button(app, labels[k], id.c_str(), items[k], hover.c_str())) {
            app.clicked_memory = set[k];
        }
    }
}

}  // namespace

void draw_controls(App& app, const KeyerView& view) {
    const ImVec2 origin = ImGui::GetCursorScreenPos();
    const float width = ImGui::GetContentRegionAvail().x;
    Settings& settings = app.settings;

    // First row: sending and speed.
    ImFont* button_font = pick_font(app.fonts, FontFace::Proportional, BUTTON_TEXT_SIZE);
    const std::string_view pause_text = pause_button_text(view.paused);
    const std::array<FlowItem, 8> first = {
        button_size(button_font, pause_text, PAUSE_BUTTON_WIDTH),
        button_size(button_font, STOP_TEXT, STOP_BUTTON_WIDTH),
        button_size(button_font, CLEAR_TEXT, CLEAR_BUTTON_WIDTH),
        separator_size(),
        label_size("Speed"),
        slider_size(WPM_LOOK),
        checkbox_size(FARNSWORTH_TEXT),
        slider_size(EFFECTIVE_WPM_LOOK),
    };
    std::array<FlowPlace, first.size()> at{};
    const float first_height = flow_layout(first, width, ROW_ITEM_GAP, ROW_GAP, at);

    set_item_pos(origin, at[0]);
    if (button(app, pause_text, "pause", first[0], pause_button_hover(view.paused).data())) {
        app.keyer.with_lock([](Keyer& keyer) { keyer.toggle_pause(); });
    }
    set_item_pos(origin, at[1]);
    if (button(app, STOP_TEXT, "stop", first[1], STOP_HOVER)) {
        // As Escape: the Keyer's stop is all there is to it, also for a logger's replies.
        app.keyer.with_lock([](Keyer& keyer) { keyer.stop(); });
    }
    set_item_pos(origin, at[2]);
    if (button(app, CLEAR_TEXT, "clear", first[2], CLEAR_HOVER)) {
        app.tape_start = app.tape_len_seen;
    }
    set_item_pos(origin, at[3]);
    separator(first[3]);
    set_item_pos(origin, at[4]);
    ImGui::TextUnformatted("Speed");
    set_item_pos(origin, at[5]);
    slider(settings.wpm, WPM_RANGE, WPM_LOOK, true);
    set_item_pos(origin, at[6]);
    ImGui::Checkbox(FARNSWORTH_TEXT, &settings.farnsworth);
    hover_text(FARNSWORTH_HOVER);
    set_item_pos(origin, at[7]);
    // Enabled from the box's value just drawn: ticking it enables the slider in the same frame.
    slider(settings.effective_wpm, EFFECTIVE_WPM_RANGE, EFFECTIVE_WPM_LOOK, settings.farnsworth);
    clamp_overall_speed(settings);

    // Second row: the sidetone and the sound status.
    std::string status = app.sound_status.text();
    if (app.keying) {
        status += " \u00B7 " + app.keying->status();
    }
    if (app.listening) {
        status += " \u00B7 Listening on " + app.listening->address_text();
    }
    const std::array<FlowItem, 9> second = {
        label_size("Tone"),
        slider_size(TONE_LOOK),
        label_size("Volume"),
        slider_size(VOLUME_LOOK),
        checkbox_size(SOUND_ON_TEXT),
        label_size(OUTPUT_TEXT),
        {OUTPUT_BOX_WIDTH, ImGui::GetFrameHeight()},
        separator_size(),
        label_size(status),
    };
    std::array<FlowPlace, second.size()> at2{};
    const float second_height = flow_layout(second, width, ROW_ITEM_GAP, ROW_GAP, at2);
    const ImVec2 origin2(origin.x, origin.y + first_height + ROW_GAP);

    set_item_pos(origin2, at2[0]);
    ImGui::TextUnformatted("Tone");
    set_item_pos(origin2, at2[1]);
    slider(settings.tone_hz, TONE_RANGE, TONE_LOOK, true);
    set_item_pos(origin2, at2[2]);
    ImGui::TextUnformatted("Volume");
    set_item_pos(origin2, at2[3]);
    slider(settings.volume, VOLUME_RANGE, VOLUME_LOOK, true);
    set_item_pos(origin2, at2[4]);
    ImGui::Checkbox(SOUND_ON_TEXT, &settings.sound);
    set_item_pos(origin2, at2[5]);
    ImGui::TextUnformatted(OUTPUT_TEXT);
    set_item_pos(origin2, at2[6]);
    output_box(app, second[6]);
    set_item_pos(origin2, at2[7]);
    separator(second[7]);
    set_item_pos(origin2, at2[8]);
    ImGui::PushStyleColor(ImGuiCol_Text, to_u32(MUTED_TEXT));
    ImGui::TextUnformatted(status.c_str());
    ImGui::PopStyleColor();

    memory_buttons(app, button_font, ImVec2(origin.x, origin2.y + second_height + ROW_GAP), width);
}

}  // namespace clatterbox
