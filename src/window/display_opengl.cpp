// The OpenGL 3 display path: an SDL window with a 3.2 core context and ImGui's OpenGL 3 renderer.
#include <SDL.h>
#include <SDL_opengl.h>
#include <imgui.h>
#include <imgui_impl_opengl3.h>
#include <imgui_impl_sdl.h>

#include <cstdio>
#include <optional>
#include <string>

#include "ui/palette.h"
#include "window/display.h"

namespace clatterbox {

namespace {

std::string gl_string(GLenum name) {
    const auto* text = reinterpret_cast<const char*>(glGetString(name));
    return text != nullptr ? text : "unknown";
}

// ImGui_ImplOpenGL3_Init reports success even when its shaders fail to compile or link later, so
// GL errors are collected after setup and after the first drawn frame.
std::optional<std::string> take_gl_errors() {
    GLenum code = glGetError();
    if (code == GL_NO_ERROR) {
        return std::nullopt;
    }
    char text[32];
    std::snprintf(text, sizeof text, "0x%04X", code);
    // Drain the queue so one failure is reported once.
    for (int i = 0; i < 16 && glGetError() != GL_NO_ERROR; ++i) {
    }
    return std::string(text);
}

class OpenGlDisplay final : public Display {
  public:
    OpenGlDisplay(SDL_Window* window, SDL_GLContext context) : window_(window), context_(context) {}

    ~OpenGlDisplay() override {
        if (renderer_ready_) {
            ImGui_ImplOpenGL3_Shutdown();
        }
        if (platform_ready_) {
            ImGui_ImplSDL2_Shutdown();
        }
        SDL_GL_DeleteContext(context_);
        SDL_DestroyWindow(window_);
    }

    bool init(DisplayError& error) {
        platform_ready_ = ImGui_ImplSDL2_InitForOpenGL(window_, context_);
        GLint major = 0;
        glGetIntegerv(GL_MAJOR_VERSION, &major);
        if (!platform_ready_ || major < 3) {
            const std::string text =
                "OpenGL 3 is not available (the driver offers " + gl_string(GL_VERSION) + ")";
            error = DisplayError{text, text + " on " + gl_string(GL_RENDERER)};
            return false;
        }
        renderer_ready_ = ImGui_ImplOpenGL3_Init("#version 150");
        if (renderer_ready_) {
            ImGui_ImplOpenGL3_CreateDeviceObjects();
        }
        if (const auto gl_error = take_gl_errors(); !renderer_ready_ || gl_error) {
            const std::string text = "The OpenGL renderer could not be set up";
            error =
                DisplayError{text, text + " (GL error " + gl_error.value_or("none") + ", " +
                                       gl_string(GL_RENDERER) + ", " + gl_string(GL_VERSION) + ")"};
            return false;
        }
        return true;
    }

    SDL_Window* window() const override { return window_; }

    void begin_frame() override {
        ImGui_ImplOpenGL3_NewFrame();
        ImGui_ImplSDL2_NewFrame();
    }

    bool rebuild_fonts(DisplayError& error) override {
        ImGui_ImplOpenGL3_DestroyFontsTexture();
        if (!ImGui_ImplOpenGL3_CreateFontsTexture()) {
            error = DisplayError{
                "OpenGL could not make the font texture",
                "OpenGL could not make the font texture (" + gl_string(GL_RENDERER) + ")"};
            return false;
        }
        return true;
    }

    bool present(ImDrawData* draw_data, DisplayError& error) override {
        int width = 0;
        int height = 0;
        SDL_GL_GetDrawableSize(window_, &width, &height);
        glViewport(0, 0, width, height);
        glClearColor(CENTRAL_FILL.r / 255.0f, CENTRAL_FILL.g / 255.0f, CENTRAL_FILL.b / 255.0f,
                     1.0f);
        glClear(GL_COLOR_BUFFER_BIT);
        ImGui_ImplOpenGL3_RenderDrawData(draw_data);
        // A shader that failed to compile or link shows as an error in the first frame drawn.
        // Later frames are not checked: a stray error from a driver must not end a running window.
        if (!first_frame_checked_) {
            first_frame_checked_ = true;
            if (const auto gl_error = take_gl_errors()) {
                const std::string text = "OpenGL could not draw the window";
                error = DisplayError{
                    text, text + " (GL error " + *gl_error + ", " + gl_string(GL_RENDERER) + ")"};
                return false;
            }
        }
        SDL_GL_SwapWindow(window_);
        return true;
    }

  private:
    SDL_Window* window_;
    SDL_GLContext context_;
    bool platform_ready_ = false;
    bool renderer_ready_ = false;
    bool first_frame_checked_ = false;
};

}  // namespace

std::unique_ptr<Display> open_opengl_display(const WindowOptions& options, DisplayError& error) {
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_FLAGS, SDL_GL_CONTEXT_FORWARD_COMPATIBLE_FLAG);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 2);
    SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
    SDL_GL_SetAttribute(SDL_GL_DEPTH_SIZE, 0);
    SDL_GL_SetAttribute(SDL_GL_STENCIL_SIZE, 0);
    SDL_Window* window = create_sdl_window(options, SDL_WINDOW_OPENGL, error);
    if (window == nullptr) {
        return nullptr;
    }
    SDL_GLContext context = SDL_GL_CreateContext(window);
    if (context == nullptr) {
        const std::string text =
            std::string("Could not create an OpenGL 3.2 context: ") + SDL_GetError();
        error = DisplayError{text, text};
        SDL_DestroyWindow(window);
        return nullptr;
    }
    SDL_GL_MakeCurrent(window, context);
    // Vertical sync as the toolkit's default; drivers without it (llvmpipe) refuse, which is fine:
    // the shell paces frames itself.
    SDL_GL_SetSwapInterval(1);
    auto display = std::make_unique<OpenGlDisplay>(window, context);
    if (!display->init(error)) {
        return nullptr;
    }
    return display;
}

}  // namespace clatterbox
