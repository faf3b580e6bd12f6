// The pixel check of partial redraws: two real displays on one display path, one redrawing only
// what changed and one redrawing every picture whole, are given the same frames of the app while
// it sends (built headless by the frame harness on a clock of its own), and after every picture
// shown both are read back and compared pixel for pixel. Needs a display (the e2e stage runs it
// under Xvfb, and under Wine for Direct3D 11).
//
// redraw_check [--path opengl|vulkan|direct3d] [--scale S] [--size WxH] [--seconds T] [--save DIR]
//              [--kept window|framebuffer]
// --kept: where OpenGL keeps the picture (WindowOptions::kept_in_window); the window's buffer
// only where the driver allows it.
// Exit status 0: every picture the same; 1: a picture differs (the first differing pixel is
// named, and with --save both pictures are written there as PPM); 2: bad arguments or no display.
#include <SDL.h>
#include <imgui.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ui/harness.h"
#include "window/display.h"
#include "window/fingerprint.h"

namespace clatterbox {
namespace {

using namespace std::chrono_literals;

struct Options {
    std::string path = "opengl";
    float scale = 1.0f;
    int width = 1080;  // logical points
    int height = 720;
    double seconds = 6.0;
    std::optional<std::filesystem::path> save;
    bool kept_in_window = true;
};

std::optional<Options> parse(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 >= argc) {
            return std::nullopt;
        }
        const char* value = argv[++i];
        if (arg == "--path") {
            options.path = value;
        } else if (arg == "--scale") {
            options.scale = std::strtof(value, nullptr);
        } else if (arg == "--size") {
            if (std::sscanf(value, "%dx%d", &options.width, &options.height) != 2) {
                return std::nullopt;
            }
        } else if (arg == "--seconds") {
            options.seconds = std::strtod(value, nullptr);
        } else if (arg == "--save") {
            options.save = value;
        } else if (arg == "--kept") {
            if (std::strcmp(value, "window") != 0 && std::strcmp(value, "framebuffer") != 0) {
                return std::nullopt;
            }
            options.kept_in_window = std::strcmp(value, "window") == 0;
        } else {
            return std::nullopt;
        }
    }
    const bool known =
        options.path == "opengl" || options.path == "vulkan" || options.path == "direct3d";
    if (!known || options.scale <= 0 || options.width <= 0 || options.height <= 0) {
        return std::nullopt;
    }
    return options;
}

std::unique_ptr<Display> open_path(const std::string& path, const WindowOptions& options,
                                   DisplayError& error) {
    if (path == "opengl") {
        return open_opengl_display(options, error);
    }
#ifdef _WIN32
    if (path == "direct3d") {
        return open_d3d11_display(options, error);
    }
#else
    if (path == "vulkan") {
        return open_vulkan_display(options, error);
    }
#endif
    error = DisplayError{"no " + path + " display path in this build", ""};
    return nullptr;
}

// One display with a toolkit context of its own that shares the harness's font atlas; its
// renderer made its own font texture from that atlas.
struct Side {
    const char* name = "";
    ImGuiContext* context = nullptr;
    std::unique_ptr<Display> display;
    ImTextureID font = nullptr;
    std::vector<std::uint8_t> picture;
    int width = 0;
    int height = 0;
};

// Gives the draw data to `side`, its font texture in place of the one the frame was built with.
bool present(Side& side, ImDrawData& data, ImTextureID built_with, DisplayError& error) {
    ImGui::SetCurrentContext(side.context);
    side.display->begin_frame();
    std::vector<ImDrawCmd*> swapped;
    for (int l = 0; l < data.CmdListsCount; ++l) {
        for (ImDrawCmd& cmd : data.CmdLists[l]->CmdBuffer) {
            if (cmd.TextureId == built_with) {
                cmd.TextureId = side.font;
                swapped.push_back(&cmd);
            }
        }
    }
    const bool ok = side.display->present(&data, error);
    for (ImDrawCmd* cmd : swapped) {
        cmd->TextureId = built_with;
    }
    return ok;
}

void save_ppm(const std::filesystem::path& file, const Side& side) {
    std::ofstream out(file, std::ios::binary);
    out << "P6\n" << side.width << " " << side.height << "\n255\n";
    for (std::size_t i = 0; i + 3 < side.picture.size(); i += 4) {
        out.write(reinterpret_cast<const char*>(&side.picture[i]), 3);
    }
}

// The first pixel whose colour differs (alpha is not shown on screen), or none.
std::optional<std::size_t> first_difference(const Side& a, const Side& b) {
    for (std::size_t i = 0; i + 3 < a.picture.size(); i += 4) {
        if (std::memcmp(&a.picture[i], &b.picture[i], 3) != 0) {
            return i / 4;
        }
    }
    return std::nullopt;
}

// The sending sequence: what happens at each step, by its time since the start.
struct Step {
    std::chrono::milliseconds at;
    const char* what;
    std::vector<InputEvent> events;
    std::optional<ImVec2> mouse;  // in logical points
    bool smaller = false;         // the window made 120 x 80 points smaller
};

std::vector<Step> sequence() {
    return {
        {0ms, "typed text", {testing::typed("cq cq de clatterbox paris paris")}, {}},
        {1200ms, "the speed raised", {testing::key(InputEvent::Kind::SpeedUp)}, {}},
        {1800ms, "the pointer over the window", {}, ImVec2(540, 100)},
        {2500ms,
         "a long text pasted (the tape scrolls)",
         {testing::pasted("the quick brown fox jumps over the lazy dog 1234567890 "
                          "the quick brown fox jumps over the lazy dog again and again ")},
         {}},
        {3000ms, "the window made smaller", {}, {}, true},
        {3500ms, "the speed lowered", {testing::key(InputEvent::Kind::SpeedDown)}, {}},
        {4500ms, "more typed", {testing::typed("73 tu")}, {}},
    };
}

// Both windows and the harness's display 120 x 80 points smaller; waits until the window system
// has given both windows their new size.
void resize(testing::FrameHarness& harness, ImGuiContext* frames, Side (&sides)[2],
            const Options& options) {
    ImGui::SetCurrentContext(frames);
    const ImVec2 points(static_cast<float>(options.width - 120),
                        static_cast<float>(options.height - 80));
    harness.io().DisplaySize = points;
    const int width = static_cast<int>(points.x * options.scale);
    const int height = static_cast<int>(points.y * options.scale);
    for (Side& side : sides) {
        SDL_SetWindowSize(side.display->window(), width, height);
    }
    for (int i = 0; i < 200; ++i) {
        SDL_Event event;
        while (SDL_PollEvent(&event) != 0) {
        }
        bool done = true;
        for (Side& side : sides) {
            int w = 0;
            int h = 0;
            SDL_GetWindowSizeInPixels(side.display->window(), &w, &h);
            done = done && w == width && h == height;
        }
        if (done) {
            return;
        }
        SDL_Delay(5);
    }
}

int run(const Options& options) {
    SDL_SetMainReady();
    if (SDL_Init(SDL_INIT_VIDEO) != 0) {
        std::fprintf(stderr, "redraw_check: no display: %s\n", SDL_GetError());
        return 2;
    }
    int status = 0;
    {
        testing::HarnessOptions harness_options;
        harness_options.real_fonts = true;
        harness_options.display_size =
            ImVec2(static_cast<float>(options.width), static_cast<float>(options.height));
        harness_options.scale = options.scale;
        testing::FrameHarness harness(harness_options);
        ImGuiContext* frames = ImGui::GetCurrentContext();
        ImFontAtlas* atlas = harness.io().Fonts;

        const int pixel_width = static_cast<int>(static_cast<float>(options.width) * options.scale);
        const int pixel_height =
            static_cast<int>(static_cast<float>(options.height) * options.scale);
        Side sides[2];
        sides[0].name = "partial";
        sides[1].name = "full";
        for (int s = 0; s < 2; ++s) {
            Side& side = sides[s];
            side.context = ImGui::CreateContext(atlas);
            ImGui::SetCurrentContext(side.context);
            ImGui::GetIO().IniFilename = nullptr;
            WindowOptions window;
            window.title = std::string("redraw check, ") + side.name;
            window.width = pixel_width;
            window.height = pixel_height;
            window.min_width = 100;
            window.min_height = 100;
            window.partial_redraw = s == 0;
            window.read_back = true;
            window.kept_in_window = options.kept_in_window;
            DisplayError error;
            side.display = open_path(options.path, window, error);
            if (!side.display) {
                std::fprintf(stderr, "redraw_check: %s display: %s %s\n", options.path.c_str(),
                             error.summary.c_str(), error.detail.c_str());
                status = 2;
                break;
            }
            side.font = atlas->TexID;
            // Side by side, so that neither covers the other's window.
            SDL_SetWindowPosition(side.display->window(), s * pixel_width, 0);
            SDL_ShowWindow(side.display->window());
        }
        ImTextureID built_with = atlas->TexID;
        SDL_Event event;
        for (int i = 0; i < 20; ++i) {
            while (SDL_PollEvent(&event) != 0) {
            }
            SDL_Delay(10);
        }

        const std::vector<Step> steps = sequence();
        std::size_t next_step = 0;
        const auto step = 10ms;
        const auto end = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::duration<double>(options.seconds));
        std::optional<std::uint64_t> last_picture;
        int shown = 0;
        const char* last_what = "the first picture";
        for (auto t = 0ms; status == 0 && t <= end; t += step) {
            std::vector<InputEvent> events;
            while (next_step < steps.size() && steps[next_step].at <= t) {
                const Step& s = steps[next_step++];
                for (const InputEvent& e : s.events) {
                    events.push_back(e);
                }
                if (s.smaller) {
                    resize(harness, frames, sides, options);
                }
                if (s.mouse) {
                    harness.set_mouse(
                        ImVec2(s.mouse->x * options.scale, s.mouse->y * options.scale), false);
                }
                last_what = s.what;
            }
            ImGui::SetCurrentContext(frames);
            harness.run_frame(std::move(events));
            ImDrawData& data = *ImGui::GetDrawData();
            // As the window shell does: a picture equal to the last is not shown again.
            const std::uint64_t picture = hash_draw_data(data);
            if (picture != last_picture) {
                last_picture = picture;
                ++shown;
                for (Side& side : sides) {
                    DisplayError error;
                    if (!present(side, data, built_with, error) ||
                        !side.display->read_picture(side.picture, side.width, side.height)) {
                        std::fprintf(stderr, "redraw_check: the %s display failed: %s %s\n",
                                     side.name, error.summary.c_str(), error.detail.c_str());
                        status = 2;
                        break;
                    }
                }
                while (SDL_PollEvent(&event) != 0) {
                }
                if (status != 0) {
                    break;
                }
                if (sides[0].width != sides[1].width || sides[0].height != sides[1].height) {
                    std::fprintf(stderr,
                                 "redraw_check: picture %d at %lld ms: %dx%d against %dx%d\n",
                                 shown, static_cast<long long>(t.count()), sides[0].width,
                                 sides[0].height, sides[1].width, sides[1].height);
                    status = 1;
                } else if (const auto at = first_difference(sides[0], sides[1])) {
                    const std::size_t i = *at * 4;
                    const auto& p = sides[0].picture;
                    const auto& f = sides[1].picture;
                    std::fprintf(stderr,
                                 "redraw_check: picture %d at %lld ms (after %s) differs first at "
                                 "pixel %zu,%zu: partial %d,%d,%d, full %d,%d,%d\n",
                                 shown, static_cast<long long>(t.count()), last_what,
                                 *at % static_cast<std::size_t>(sides[0].width),
                                 *at / static_cast<std::size_t>(sides[0].width), p[i], p[i + 1],
                                 p[i + 2], f[i], f[i + 1], f[i + 2]);
                    if (options.save) {
                        save_ppm(*options.save / "partial.ppm", sides[0]);
                        save_ppm(*options.save / "full.ppm", sides[1]);
                    }
                    status = 1;
                }
            }
            harness.render_keyer(80);  // 10 ms at the harness keyer's 8000 frames a second
            harness.advance(step);
        }
        if (status == 0) {
            const RedrawCount partial = sides[0].display->redraw_count();
            const RedrawCount full = sides[1].display->redraw_count();
            std::printf(
                "%s at scale %g, %dx%d pixels: %d pictures the same; the partial display "
                "redrew %.1f %% of their pixels, the full one %.1f %%\n",
                options.path.c_str(), static_cast<double>(options.scale), pixel_width, pixel_height,
                shown, partial.share_redrawn() * 100.0, full.share_redrawn() * 100.0);
            // Pictures the same because both were drawn whole would prove nothing.
            if (shown < 20 || partial.pictures != static_cast<std::uint64_t>(shown) ||
                partial.share_redrawn() >= 0.5 || full.share_redrawn() != 1.0) {
                std::fprintf(stderr,
                             "redraw_check: the partial display did not redraw in part (%llu "
                             "pictures counted)\n",
                             static_cast<unsigned long long>(partial.pictures));
                status = 1;
            }
        }
        for (Side& side : sides) {
            if (side.context != nullptr) {
                ImGui::SetCurrentContext(side.context);
                side.display.reset();
                ImGui::DestroyContext(side.context);
            }
        }
        ImGui::SetCurrentContext(frames);
    }
    SDL_Quit();
    return status;
}

}  // namespace
}  // namespace clatterbox

int main(int argc, char** argv) {
    const auto options = clatterbox::parse(argc, argv);
    if (!options) {
        std::fprintf(stderr,
                     "usage: redraw_check [--path opengl|vulkan|direct3d] [--scale S] [--size WxH] "
                     "[--seconds T] [--save DIR] [--kept window|framebuffer]\n");
        return 2;
    }
    return clatterbox::run(*options);
}
