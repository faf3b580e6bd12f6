// What every display path shares: the SDL window with the program's size rules, and the choice of
// the GPU API behind each display path on this platform.
#include <SDL.h>

#include <string>

#include "window/display.h"

namespace clatterbox {

SDL_Window* create_sdl_window(const WindowOptions& options, unsigned extra_flags,
                              DisplayError& error) {
    // Hidden until the shell has sized it for the display's scale, which needs the window.
    const Uint32 flags =
        SDL_WINDOW_RESIZABLE | SDL_WINDOW_ALLOW_HIGHDPI | SDL_WINDOW_HIDDEN | extra_flags;
    SDL_Window* window =
        SDL_CreateWindow(options.title.c_str(), SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED,
                         options.width, options.height, flags);
    if (window == nullptr) {
        const std::string text = std::string("Could not create the window: ") + SDL_GetError();
        error = DisplayError{text, text};
        return nullptr;
    }
    SDL_SetWindowMinimumSize(window, options.min_width, options.min_height);
    return window;
}

std::unique_ptr<Display> open_display(DisplayPath path, const WindowOptions& options,
                                      DisplayError& error) {
    if (path == DisplayPath::OpenGL) {
        return open_opengl_display(options, error);
    }
#ifdef _WIN32
    return open_d3d11_display(options, error);
#else
    // Linux has no Direct3D: Vulkan stands behind the Direct3D display path.
    return open_vulkan_display(options, error);
#endif
}

}  // namespace clatterbox
