// A headless frame harness: the App and `update` run in an ImGui context with no backend, at a
// clock the test controls, and the texts the frame drew are read back from the draw data.
//
// Reading texts back: ImDrawList keeps no text, only vertices. Every visible glyph is one quad
// whose four texture coordinates are exactly those of a glyph of one of the atlas's fonts, so the
// harness maps each quad back to its character (with its screen rectangle, colour and drawn size).
// Spaces draw nothing and so never appear; glyphs cut by a clip rectangle (a text ending at a
// window's edge) or lying outside it are not recovered, which is what the user does not see either.
// Glyphs are joined into runs: one run per line of text in draw order.
//
// Windows that auto-size to their contents (the top and bottom panels, tooltips) are hidden in
// the frame in which they first appear and show their contents one frame later: run a second frame
// before looking for their texts.
#pragma once

#include <imgui.h>

#include <cfloat>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "keyer/signs.h"
#include "ui/app.h"
#include "ui/fonts.h"

namespace clatterbox::testing {

// Keyboard events, for the event lists of run_frame.
InputEvent typed(std::string text);
InputEvent pasted(std::string text);
InputEvent escape_key();
InputEvent backspace_key();
InputEvent enter_key();
InputEvent key(InputEvent::Kind kind);      // Page Up, Page Down, Pause (Ctrl+P)
InputEvent memory_key(std::size_t number);  // F1 is 1

struct DrawnGlyph {
    char32_t ch = 0;
    ImVec2 min, max;  // screen rectangle of the quad
    ImU32 colour = 0;
    float size = 0;      // font size it was drawn at, in points
    float line_top = 0;  // top of the line of text the glyph stands on
};

// One line of text as drawn: consecutive glyphs on one baseline, left to right.
struct DrawnText {
    std::string text;  // UTF-8, without spaces
    std::vector<DrawnGlyph> glyphs;
    ImVec2 min, max;  // bounding rectangle of its glyphs
};

struct HarnessOptions {
    // Bake the program's real fonts (fontconfig) instead of ImGui's built-in font.
    bool real_fonts = false;
    // Contents of the settings file before the App loads it; none: no file.
    std::optional<std::string> settings_file;
    // Logical points; the drawable is `scale` times larger in pixels. Frames are laid out and
    // converted to pixels as the window shell does it (ui/scale.h), so the draw data, the
    // texts read back and the mouse positions given to the harness are all in pixels.
    ImVec2 display_size{1080, 720};
    float scale = 1.0f;
};

class FrameHarness {
  public:
    explicit FrameHarness(HarnessOptions options = {});
    ~FrameHarness();
    FrameHarness(const FrameHarness&) = delete;
    FrameHarness& operator=(const FrameHarness&) = delete;

    App& app() { return *app_; }
    // Ends the App as the window shell does when the window closes; no frame runs after it.
    void close_app() { app_.reset(); }
    ImGuiIO& io() { return ImGui::GetIO(); }

    // The controllable monotonic clock; frames run at `now` unless given an instant.
    Clock::time_point now;
    void advance(std::chrono::nanoseconds step) { now += step; }

    // NewFrame, update, Render: one whole frame. DeltaTime follows the clock (1/60 s when it
    // did not move).
    FrameRequest run_frame(std::vector<InputEvent> events = {});
    FrameRequest run_frame(std::vector<InputEvent> events, Clock::time_point at);

    // Moves the pointer (in pixels) and presses or releases the left button for the next frame.
    void set_mouse(ImVec2 position, bool left_down);
    // Two frames: the left button goes down at `position`, then up (an ImGui click).
    void click(ImVec2 position);
    // Clicks the middle of the first drawn text that contains `text`; false when none is drawn.
    bool click_text(std::string_view text);

    // Advances the Keyer by `frames` sample frames (at 8000 per second), under its lock, as the
    // sound thread would.
    void render_keyer(std::uint64_t frames);
    void render_keyer_seconds(double seconds);
    // A fresh copy of the Keyer (not the frame's), for assertions.
    KeyerView keyer_view() const;

    // What the last frame drew.
    const ImDrawData* draw_data() const { return ImGui::GetDrawData(); }
    std::vector<DrawnGlyph> drawn_glyphs() const;
    std::vector<DrawnText> drawn_texts() const;
    // The first drawn line containing `text` (spaces in `text` are ignored), if any.
    std::optional<DrawnText> find_text(std::string_view text) const;
    bool has_text(std::string_view text) const { return find_text(text).has_value(); }

    // The settings file the App reads and writes (inside the harness's temporary folder).
    const std::filesystem::path& settings_path() const { return settings_path_; }
    std::optional<std::string> read_settings_file() const;

  private:
    std::filesystem::path folder_;
    std::filesystem::path settings_path_;
    std::optional<std::string> old_config_;
    ImGuiContext* context_ = nullptr;
    FontsPtr fonts_;
    std::unique_ptr<App> app_;
    std::optional<Clock::time_point> last_frame_;
    float scale_ = 1.0f;
    ImVec2 mouse_{-FLT_MAX, -FLT_MAX};  // pixels
};

// Queued items as text, a prosign as "<LETTERS>".
inline std::string shown(const std::vector<char32_t>& items) {
    std::string out;
    for (const char32_t item : items) {
        if (is_prosign(item)) {
            out += '<';
            out += prosign_letters(item).view();
            out += '>';
        } else {
            out += static_cast<char>(item);
        }
    }
    return out;
}

}  // namespace clatterbox::testing
