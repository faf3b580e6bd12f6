// The display interface: one window with its GPU renderer and the toolkit's backends bound to it.
// One implementation per GPU API (display_opengl.cpp, display_vulkan.cpp, display_d3d11.cpp); the
// window shell and the frame code never know which one runs.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct SDL_Window;
struct ImDrawData;

namespace clatterbox {

// What the window looks like to the window system.
struct WindowOptions {
    std::string app_name = "Clatterbox";
    std::string title = "Clatterbox";
    std::string app_id = "clatterbox";  // X11 class, Wayland app id
    int width = 1080;                   // initial inner size, logical points (the shell scales it)
    int height = 720;
    int min_width = 760;
    int min_height = 520;
    // Each shown picture redraws only what changed since the last one (false: the whole window,
    // every picture; CLATTERBOX_FULL_REDRAW=1 asks for that, to compare).
    bool partial_redraw = true;
    // OpenGL on a software rasteriser under X11 (GLX_MESA_copy_sub_buffer): the window's own
    // back buffer keeps the picture and only the redrawn rectangles are copied to the window.
    // False keeps it in a framebuffer object, as every other driver does (the pixel check
    // runs both).
    bool kept_in_window = true;
    // Keeps a copy of each picture for read_picture where the path could not read it back
    // otherwise (a picture drawn whole straight to the window): for the pixel check only.
    bool read_back = false;
};

// OpenGL is the default; Direct3D is chosen with --direct3d (Vulkan stands behind it on Linux).
enum class DisplayPath { OpenGL, Direct3D };

// A display failure: `summary` is one line for a message box, `detail` the full description for the
// standard error stream (it may repeat the summary and add what the driver said).
struct DisplayError {
    std::string summary;
    std::string detail;
};

// How much of the shown pictures a display drew: for the pixel check and the benchmark.
struct RedrawCount {
    std::uint64_t pictures = 0;        // presented
    std::uint64_t pixels_redrawn = 0;  // cleared and drawn again, over all of them
    std::uint64_t pixels_shown = 0;    // the drawable's pixels, over all of them

    double share_redrawn() const {
        return pixels_shown > 0
                   ? static_cast<double>(pixels_redrawn) / static_cast<double>(pixels_shown)
                   : 0.0;
    }
};

class Display {
  public:
    virtual ~Display() = default;  // shuts the backends down, then destroys the window

    // The SDL window, for event handling and the display's refresh rate.
    virtual SDL_Window* window() const = 0;
    // Before ImGui::NewFrame: the renderer's and SDL's per-frame backend work (resizes included).
    virtual void begin_frame() = 0;
    // Window thread, between frames, after the atlas was baked again (a change of scale): makes
    // the renderer's font texture anew. False with `error` set when the GPU path failed.
    virtual bool rebuild_fonts(DisplayError& error) = 0;
    // Draws `draw_data` (in pixels) and presents it. False with `error` set when the GPU path
    // failed while running; the shell then ends the window with that error.
    virtual bool present(ImDrawData* draw_data, DisplayError& error) = 0;
    // The picture last presented, as RGBA rows from the top, 4 bytes a pixel, for the checks that
    // a partial redraw shows what a full one would. False where the path cannot read it back
    // (a full redraw may need WindowOptions::read_back).
    virtual bool read_picture(std::vector<std::uint8_t>& rgba, int& width, int& height) {
        (void)rgba;
        (void)width;
        (void)height;
        return false;
    }
    // What the pictures presented so far cost in pixels drawn; all zero where it is not counted.
    virtual RedrawCount redraw_count() const { return {}; }
};

// Opens the window and its renderer on `path` and binds the toolkit's SDL2 and renderer backends
// to the current ImGui context. Preconditions: SDL video is initialised, the ImGui context exists
// and its font atlas holds every font the program will use (the renderers upload it here or on
// their first frame). On failure returns null, sets `error`, and leaves no window behind.
std::unique_ptr<Display> open_display(DisplayPath path, const WindowOptions& options,
                                      DisplayError& error);

// The per-API openers behind open_display (each file defines the ones its platform builds).
std::unique_ptr<Display> open_opengl_display(const WindowOptions& options, DisplayError& error);
std::unique_ptr<Display> open_vulkan_display(const WindowOptions& options, DisplayError& error);
std::unique_ptr<Display> open_d3d11_display(const WindowOptions& options, DisplayError& error);

// SDL window flags and hints every path shares (size, minimum, resizable, HiDPI, app id); the
// openers add their API flag. The window is made hidden: the shell shows it once it has its size.
// Defined in display_common.cpp.
SDL_Window* create_sdl_window(const WindowOptions& options, unsigned extra_flags,
                              DisplayError& error);

}  // namespace clatterbox
