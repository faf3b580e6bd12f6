// The headless frame harness: ImGui without backends, a temporary settings folder, and texts read
// back from glyph quads.
#include "ui/harness.h"

#include <bit>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <tuple>
#include <utility>

#include "audio/sound.h"
#include "keyer/utf8.h"
#include "test_env.h"
#include "ui/scale.h"

namespace clatterbox::testing {

namespace {

InputEvent make_event(InputEvent::Kind kind, std::string text = {}) {
    InputEvent event;
    event.kind = kind;
    event.text = std::move(text);
    return event;
}

// Texture corners of a glyph, compared bit for bit: the draw list copies them unchanged.
using UvKey = std::tuple<std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t>;

UvKey uv_key(ImVec2 a, ImVec2 b) {
    return {std::bit_cast<std::uint32_t>(a.x), std::bit_cast<std::uint32_t>(a.y),
            std::bit_cast<std::uint32_t>(b.x), std::bit_cast<std::uint32_t>(b.y)};
}

struct GlyphInfo {
    char32_t ch;
    float font_size;
    float y0, y1;  // glyph box relative to the line top, at font_size
};

// The map covers the fonts of the whole atlas and is rebuilt on each call. Glyphs that are not
// visible, such as the space, draw no quad and are left out, so texts read back through it have no
// spaces. Where two glyphs share a texture box, emplace keeps the first.
std::map<UvKey, GlyphInfo> glyph_map() {
    std::map<UvKey, GlyphInfo> map;
    for (ImFont* font : ImGui::GetIO().Fonts->Fonts) {
        for (const ImFontGlyph& g : font->Glyphs) {
            if (g.Visible) {
                map.emplace(
                    uv_key(ImVec2(g.U0, g.V0), ImVec2(g.U1, g.V1)),
                    GlyphInfo{static_cast<char32_t>(g.Codepoint), font->FontSize, g.Y0, g.Y1});
            }
        }
    }
    return map;
}

bool same_uv(ImVec2 a, ImVec2 b) {
    return a.x == b.x && a.y == b.y;
}

// Drawn text comes back without spaces, so a search text must lose its own to match: "Buffer: 25"
// becomes "Buffer:25".
std::string without_spaces(std::string_view text) {
    std::string out;
    for (const char c : text) {
        if (c != ' ') {
            out += c;
        }
    }
    return out;
}

}  // namespace

InputEvent typed(std::string text) {
    return make_event(InputEvent::Kind::Text, std::move(text));
}
InputEvent pasted(std::string text) {
    return make_event(InputEvent::Kind::Paste, std::move(text));
}
InputEvent escape_key() {
    return make_event(InputEvent::Kind::Escape);
}
InputEvent backspace_key() {
    return make_event(InputEvent::Kind::Backspace);
}
InputEvent enter_key() {
    return make_event(InputEvent::Kind::Enter);
}
InputEvent key(InputEvent::Kind kind) {
    return make_event(kind);
}
// Keys count from 1 and the event from 0, so key 1 is stored as 0. The number must be at least 1,
// as an unsigned 0 would wrap round.
InputEvent memory_key(std::size_t number) {
    InputEvent event = make_event(InputEvent::Kind::Memory);
    event.memory = number - 1;
    return event;
}

FrameHarness::FrameHarness(HarnessOptions options)
    : now(std::chrono::hours(1)), scale_(options.scale) {
    folder_ = test::make_temp_folder("clatterbox-frame");
    settings_path_ = folder_ / "settings.json";
    // Copied into a string before set_env, which may invalidate the pointer from getenv. If the
    // variable was unset, old_config_ stays empty and the destructor unsets it again.
    if (const char* old = std::getenv("CLATTERBOX_CONFIG")) {
        old_config_ = old;
    }
    test::set_env("CLATTERBOX_CONFIG", settings_path_.string().c_str());
    // The temporary stream closes at the end of this statement, so the text is on file before
    // load_settings_file reads it.
    if (options.settings_file) {
        std::ofstream(settings_path_, std::ios::binary) << *options.settings_file;
    }

    context_ = ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    // Without these names ImGui neither reads nor writes a layout or log file, so no test sees
    // another's window state.
    io.IniFilename = nullptr;
    io.LogFilename = nullptr;
    io.DisplaySize = options.display_size;
    io.DeltaTime = 1.0f / 60.0f;
    if (options.real_fonts) {
        fonts_ = load_fonts(*io.Fonts, scale_);
    }
    unsigned char* pixels = nullptr;
    int width = 0;
    int height = 0;
    // No backend builds the font atlas here, and NewFrame needs it built. The call also adds
    // ImGui's default font when none was loaded.
    io.Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);

    select_dark_theme();
    // Read as the window reads it at start: once, from the file just written.
    app_ = make_app_with_sound(SoundStart{KeyerHandle::make(SILENT_CLOCK_RATE),
                                          SoundStatus{SoundSilent{"headless test"}}, nullptr},
                               load_settings_file(), fonts_.get());
}

FrameHarness::~FrameHarness() {
    // The App goes first: it was given the fonts' pointer, and a settings change it still holds is
    // written as it goes, which needs the variable and the folder in place.
    app_.reset();
    fonts_.reset();
    ImGui::DestroyContext(context_);
    if (old_config_) {
        test::set_env("CLATTERBOX_CONFIG", old_config_->c_str());
    } else {
        test::set_env("CLATTERBOX_CONFIG", nullptr);
    }
    std::error_code ignored;
    // The error_code overload reports failure without throwing, which in a destructor would end
    // the program.
    std::filesystem::remove_all(folder_, ignored);
}

FrameRequest FrameHarness::run_frame(std::vector<InputEvent> events) {
    return run_frame(std::move(events), now);
}

FrameRequest FrameHarness::run_frame(std::vector<InputEvent> events, Clock::time_point at) {
    ImGuiIO& io = ImGui::GetIO();
    // ImGui needs a time step above zero. The first frame, or one at the same or an earlier
    // instant, gets 1/60 s; one 250 ms after the last gets 0.25 s.
    float delta = 1.0f / 60.0f;
    if (last_frame_ && at > *last_frame_) {
        delta = std::chrono::duration<float>(at - *last_frame_).count();
    }
    last_frame_ = at;
    io.DeltaTime = delta;
    // As the shell does it: the display in logical points (what the test set, which it may change
    // between frames), the drawable and the mouse in pixels.
    const ImVec2 pixels(io.DisplaySize.x * scale_, io.DisplaySize.y * scale_);
    // Set again from the stored pixel position, so begin_scaled_frame starts from pixels whatever
    // the last frame left in io.
    io.MousePos = mouse_;
    begin_scaled_frame(io, scale_, pixels, pixels);
    ImGui::NewFrame();
    const FrameRequest request = update(*app_, FrameInput{std::move(events), at});
    ImGui::Render();
    to_pixels(*ImGui::GetDrawData());
    return request;
}

// Nothing reacts until the next run_frame, which hands both values to ImGui.
void FrameHarness::set_mouse(ImVec2 position, bool left_down) {
    mouse_ = position;
    ImGui::GetIO().MouseDown[0] = left_down;
}

// ImGui finds presses and releases by comparing frames, so hovering, pressing and releasing each
// need their own. All three run at the same now.
void FrameHarness::click(ImVec2 position) {
    set_mouse(position, false);
    run_frame();
    set_mouse(position, true);
    run_frame();
    set_mouse(position, false);
    run_frame();
}

// Searches the last frame drawn and clicks the middle of the whole run found, which can be longer
// than the text asked for.
bool FrameHarness::click_text(std::string_view text) {
    const auto found = find_text(text);
    if (!found) {
        return false;
    }
    click(ImVec2((found->min.x + found->max.x) / 2, (found->min.y + found->max.y) / 2));
    return true;
}

// Renders mono blocks and discards the samples: 1300 frames go as 512, 512 and 276. The lock is
// taken anew for each block.
void FrameHarness::render_keyer(std::uint64_t frames) {
    std::vector<float> buffer(512);
    while (frames > 0) {
        const std::size_t chunk = frames < buffer.size() ? frames : buffer.size();
        app_->keyer.with_lock(
            [&](Keyer& k) { k.render(std::span<float>(buffer.data(), chunk), 1); });
        frames -= chunk;
    }
}

void FrameHarness::render_keyer_seconds(double seconds) {
    render_keyer(static_cast<std::uint64_t>(std::llround(seconds * SILENT_CLOCK_RATE)));
}

KeyerView FrameHarness::keyer_view() const {
    return app_->keyer.with_lock([](const Keyer& k) { return k.view(0); });
}

std::vector<DrawnGlyph> FrameHarness::drawn_glyphs() const {
    std::vector<DrawnGlyph> glyphs;
    const ImDrawData* data = ImGui::GetDrawData();
    if (data == nullptr || !data->Valid) {
        return glyphs;
    }
    const auto map = glyph_map();
    for (int l = 0; l < data->CmdListsCount; ++l) {
        const ImVector<ImDrawVert>& v = data->CmdLists[l]->VtxBuffer;
        for (int i = 0; i + 3 < v.Size;) {
            const auto it = map.find(uv_key(v[i].uv, v[i + 2].uv));
            // The corners run top left, top right, bottom right, bottom left. The map matched the
            // first and third; the other two must complete the same box.
            if (it == map.end() || !same_uv(v[i + 1].uv, ImVec2(v[i + 2].uv.x, v[i].uv.y)) ||
                !same_uv(v[i + 3].uv, ImVec2(v[i].uv.x, v[i + 2].uv.y))) {
                // Other shapes can have any number of vertices, so the search moves on by one
                // until a glyph's quad lines up.
                ++i;
                continue;
            }
            const GlyphInfo& info = it->second;
            DrawnGlyph glyph;
            glyph.ch = info.ch;
            glyph.min = v[i].pos;
            glyph.max = v[i + 2].pos;
            glyph.colour = v[i].col;
            const float box = info.y1 - info.y0;
            // A glyph with y0 3 and y1 13 at font size 16, drawn from y 106 to 126, has scale 2,
            // size 32 and line top 100.
            const float scale = box > 0 ? (glyph.max.y - glyph.min.y) / box : 1.0f;
            glyph.size = scale * info.font_size;
            glyph.line_top = glyph.min.y - info.y0 * scale;
            glyphs.push_back(glyph);
            i += 4;
        }
        // A marker between draw lists so that runs never join across windows.
        glyphs.push_back(DrawnGlyph{});
    }
    return glyphs;
}

std::vector<DrawnText> FrameHarness::drawn_texts() const {
    std::vector<DrawnText> texts;
    float run_top = 0;
    bool open = false;
    float last_min_x = 0;
    for (const DrawnGlyph& g : drawn_glyphs()) {
        if (g.ch == 0) {
            open = false;
            continue;
        }
        const float top = g.line_top;
        // Line tops are compared because glyph boxes differ in height within a line. A step back
        // to the left starts a new run, but a gap to the right does not, so separate texts drawn
        // rightwards on one line join.
        const bool joins = open && std::fabs(top - run_top) < 1.0f && g.min.x >= last_min_x - 0.5f;
        if (!joins) {
            texts.push_back(DrawnText{});
            texts.back().min = g.min;
            texts.back().max = g.max;
            run_top = top;
            open = true;
        }
        DrawnText& run = texts.back();
        append_utf8(run.text, g.ch);
        run.glyphs.push_back(g);
        run.min = ImVec2(std::fmin(run.min.x, g.min.x), std::fmin(run.min.y, g.min.y));
        run.max = ImVec2(std::fmax(run.max.x, g.max.x), std::fmax(run.max.y, g.max.y));
        last_min_x = g.min.x;
    }
    return texts;
}

// Returns the first run in drawing order that contains the text. Text wrapped over two lines is in
// two runs and is not found as a whole.
std::optional<DrawnText> FrameHarness::find_text(std::string_view text) const {
    const std::string needle = without_spaces(text);
    for (DrawnText& run : drawn_texts()) {
        if (run.text.find(needle) != std::string::npos) {
            return std::move(run);
        }
    }
    return std::nullopt;
}

// No file gives nullopt, while an empty file gives an empty string, so tests can tell that nothing
// was written.
std::optional<std::string> FrameHarness::read_settings_file() const {
    std::ifstream in(settings_path_, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace clatterbox::testing
