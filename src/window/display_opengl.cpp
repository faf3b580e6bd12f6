// The OpenGL 3 display path: an SDL window with a 3.2 core context and ImGui's OpenGL 3 renderer.
// The picture is kept in a framebuffer object of its own; each present redraws only the damaged
// rectangles into it, then copies it whole to the window. A software rasteriser under X11 keeps
// it in the window's back buffer instead, never swapped, and copies only the redrawn rectangles.
#include <SDL.h>
#include <SDL_opengl.h>
#include <imgui.h>
#include <imgui_impl_opengl3.h>
#include <imgui_impl_sdl.h>
#if defined(__linux__)
#include <GL/glx.h>
#endif

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "ui/palette.h"
#include "window/damage.h"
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

// The framebuffer functions of OpenGL 3.0, looked up at run time: opengl32.dll on Windows exports
// only OpenGL 1.1.
struct FramebufferFunctions {
    PFNGLGENFRAMEBUFFERSPROC gen_framebuffers = nullptr;
    PFNGLDELETEFRAMEBUFFERSPROC delete_framebuffers = nullptr;
    PFNGLBINDFRAMEBUFFERPROC bind_framebuffer = nullptr;
    PFNGLGENRENDERBUFFERSPROC gen_renderbuffers = nullptr;
    PFNGLDELETERENDERBUFFERSPROC delete_renderbuffers = nullptr;
    PFNGLBINDRENDERBUFFERPROC bind_renderbuffer = nullptr;
    PFNGLRENDERBUFFERSTORAGEPROC renderbuffer_storage = nullptr;
    PFNGLFRAMEBUFFERRENDERBUFFERPROC framebuffer_renderbuffer = nullptr;
    PFNGLCHECKFRAMEBUFFERSTATUSPROC check_framebuffer_status = nullptr;
    PFNGLBLITFRAMEBUFFERPROC blit_framebuffer = nullptr;
    PFNGLCLIPCONTROLPROC clip_control = nullptr;  // OpenGL 4.5 or ARB_clip_control

    // False when the driver lacks one of them.
    bool load() {
        auto get = [](auto& function, const char* name) {
            function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(
                SDL_GL_GetProcAddress(name));
            return function != nullptr;
        };
        return get(gen_framebuffers, "glGenFramebuffers") &&
               get(delete_framebuffers, "glDeleteFramebuffers") &&
               get(bind_framebuffer, "glBindFramebuffer") &&
               get(gen_renderbuffers, "glGenRenderbuffers") &&
               get(delete_renderbuffers, "glDeleteRenderbuffers") &&
               get(bind_renderbuffer, "glBindRenderbuffer") &&
               get(renderbuffer_storage, "glRenderbufferStorage") &&
               get(framebuffer_renderbuffer, "glFramebufferRenderbuffer") &&
               get(check_framebuffer_status, "glCheckFramebufferStatus") &&
               get(blit_framebuffer, "glBlitFramebuffer") && get(clip_control, "glClipControl");
    }
};

// The kept picture is drawn with its rows from the top, as a window's buffer is: a rasteriser
// (llvmpipe's) draws a window's buffer turned in y with the rule for pixels on an edge turned
// with it, and the same triangles drawn the other way up blend their edges by one step
// differently. Clip control's upper-left origin turns both the same way for the framebuffer
// object; it is set from the renderer's first command, once the renderer has set up its
// projection for the lower-left origin it found, which keeps the projection the window's
// exactly. Every clip rectangle is mirrored to give the rows the renderer's scissor gives in the
// window, scissors being counted from the bottom either way. All is put back when this ends.
class DrawnFromTheTop {
  public:
    DrawnFromTheTop(ImDrawData& data, int height, const FramebufferFunctions& gl)
        : data_(data), gl_(gl) {
        const ImVec2 offset = data.DisplayPos;
        const float full = static_cast<float>(height);
        for (int l = 0; l < data.CmdListsCount; ++l) {
            for (ImDrawCmd& cmd : data.CmdLists[l]->CmdBuffer) {
                ImVec4& clip = cmd.ClipRect;
                saved_.push_back(clip);
                const float y0 = clip.y - offset.y;
                const float y1 = clip.w - offset.y;
                if (y1 <= y0) {
                    continue;  // skipped by the renderer
                }
                // The renderer's scissor in the window: bottom row and rows, as it truncates them.
                const int bottom = static_cast<int>(full - y1);
                const int rows = static_cast<int>(y1 - y0);
                clip.y = static_cast<float>(bottom) + offset.y;
                clip.w = static_cast<float>(bottom + rows) + offset.y;
            }
        }
        if (data.CmdListsCount > 0) {
            ImDrawCmd turn;
            turn.UserCallback = origin_upper_left;
            turn.UserCallbackData = const_cast<FramebufferFunctions*>(&gl);
            data.CmdLists[0]->CmdBuffer.push_front(turn);
        }
    }

    ~DrawnFromTheTop() {
        gl_.clip_control(GL_LOWER_LEFT, GL_NEGATIVE_ONE_TO_ONE);
        if (data_.CmdListsCount > 0) {
            ImVector<ImDrawCmd>& first = data_.CmdLists[0]->CmdBuffer;
            first.erase(first.Data);
        }
        std::size_t i = 0;
        for (int l = 0; l < data_.CmdListsCount; ++l) {
            for (ImDrawCmd& cmd : data_.CmdLists[l]->CmdBuffer) {
                cmd.ClipRect = saved_[i++];
            }
        }
    }
    DrawnFromTheTop(const DrawnFromTheTop&) = delete;
    DrawnFromTheTop& operator=(const DrawnFromTheTop&) = delete;

  private:
    static void origin_upper_left(const ImDrawList*, const ImDrawCmd* cmd) {
        static_cast<const FramebufferFunctions*>(cmd->UserCallbackData)
            ->clip_control(GL_UPPER_LEFT, GL_NEGATIVE_ONE_TO_ONE);
    }

    ImDrawData& data_;
    const FramebufferFunctions& gl_;
    std::vector<ImVec4> saved_;
};

#if defined(__linux__)
// GLX_MESA_copy_sub_buffer: a rectangle of the back buffer copied to the window, the back buffer
// left as it was.
using CopySubBuffer = void (*)(::Display*, GLXDrawable, int, int, int, int);

// Where the window's back buffer can keep the picture: GLX (not EGL) with the copy of a part,
// on a software rasteriser. There a copy of the whole picture to the window (a blit, or the
// swap's) costs several milliseconds of CPU each picture; a GPU copies it for next to nothing,
// and keeps the usual path: a framebuffer object and a swap in step with the display.
CopySubBuffer find_copy_sub_buffer() {
    ::Display* x = glXGetCurrentDisplay();
    if (x == nullptr || glXGetCurrentDrawable() == 0) {
        return nullptr;
    }
    const char* extensions = glXQueryExtensionsString(x, DefaultScreen(x));
    const std::string renderer = gl_string(GL_RENDERER);
    const bool software = renderer.find("llvmpipe") != std::string::npos ||
                          renderer.find("softpipe") != std::string::npos ||
                          renderer.find("swrast") != std::string::npos;
    if (extensions == nullptr || std::strstr(extensions, "GLX_MESA_copy_sub_buffer") == nullptr ||
        !software) {
        return nullptr;
    }
    return reinterpret_cast<CopySubBuffer>(
        glXGetProcAddressARB(reinterpret_cast<const GLubyte*>("glXCopySubBufferMESA")));
}
#endif

void clear_to_central_fill() {
    glClearColor(CENTRAL_FILL.r / 255.0f, CENTRAL_FILL.g / 255.0f, CENTRAL_FILL.b / 255.0f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
}

class OpenGlDisplay final : public Display {
  public:
    OpenGlDisplay(SDL_Window* window, SDL_GLContext context, const WindowOptions& options)
        : window_(window),
          context_(context),
          partial_redraw_(options.partial_redraw),
          kept_in_window_(options.kept_in_window),
          read_back_(options.read_back) {}

    ~OpenGlDisplay() override {
        // The kept picture goes with the context it lives in, before it.
        drop_kept_picture();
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
#if defined(__linux__)
        if (partial_redraw_ && kept_in_window_) {
            copy_sub_buffer_ = find_copy_sub_buffer();
        }
        if (copy_sub_buffer_ != nullptr) {
            return true;
        }
#endif
        // Without the framebuffer functions every picture is drawn whole, straight to the window.
        if (partial_redraw_ && !gl_.load()) {
            partial_redraw_ = false;
        }
        return true;
    }

    SDL_Window* window() const override {
        return window_;
    }

    void begin_frame() override {
        make_current();
        ImGui_ImplOpenGL3_NewFrame();
        ImGui_ImplSDL2_NewFrame();
    }

    bool rebuild_fonts(DisplayError& error) override {
        make_current();
        ImGui_ImplOpenGL3_DestroyFontsTexture();
        if (!ImGui_ImplOpenGL3_CreateFontsTexture()) {
            error = DisplayError{
                "OpenGL could not make the font texture",
                "OpenGL could not make the font texture (" + gl_string(GL_RENDERER) + ")"};
            return false;
        }
        // The kept picture was drawn with the old atlas.
        damage_.forget();
        return true;
    }

    bool present(ImDrawData* draw_data, DisplayError& error) override {
        make_current();
        int width = 0;
        int height = 0;
        SDL_GL_GetDrawableSize(window_, &width, &height);
        const auto pixels = static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height);
        ++count_.pictures;
        count_.pixels_shown += pixels;
#if defined(__linux__)
        if (copy_sub_buffer_ != nullptr) {
            return present_from_back_buffer(*draw_data, width, height, error);
        }
#endif
        if (partial_redraw_ && keep_picture(width, height)) {
            draw_damage(*draw_data, width, height);
            // The whole kept picture to the back buffer (what a swap leaves there is undefined),
            // turned the right way up.
            gl_.bind_framebuffer(GL_READ_FRAMEBUFFER, kept_framebuffer_);
            gl_.bind_framebuffer(GL_DRAW_FRAMEBUFFER, 0);
            gl_.blit_framebuffer(0, 0, width, height, 0, height, width, 0, GL_COLOR_BUFFER_BIT,
                                 GL_NEAREST);
            gl_.bind_framebuffer(GL_FRAMEBUFFER, 0);
        } else {
            glViewport(0, 0, width, height);
            clear_to_central_fill();
            ImGui_ImplOpenGL3_RenderDrawData(draw_data);
            count_.pixels_redrawn += pixels;
            if (read_back_ && read_bound(copy_, width, height, true)) {
                copy_width_ = width;
                copy_height_ = height;
            }
        }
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

#if defined(__linux__)
    // The back buffer keeps the picture: the damaged rectangles redrawn in it and copied to the
    // window, or the whole of it copied after the window was uncovered (the pacer then shows a
    // picture even when nothing changed). Swapped
    // only at a new size: the driver takes the window's new size at a swap, and until then would
    // draw into the buffer of the old size (the new one is drawn whole, Damage seeing the size
    // change).
    bool present_from_back_buffer(ImDrawData& draw_data, int width, int height,
                                  DisplayError& error) {
        if (width != back_width_ || height != back_height_) {
            SDL_GL_SwapWindow(window_);
            back_width_ = width;
            back_height_ = height;
        }
        glViewport(0, 0, width, height);
        // Every clip rectangle on its scissor's whole pixels, so that Damage never meets one
        // between pixels (at a scale such as 1.5), which it would redraw whole.
        const ClipsOnScissorPixels snapped(draw_data, width, height,
                                           ScissorRule::BottomCornerAndSize);
        const std::vector<PixelRect>& rects = damage_.update(draw_data, width, height);
        for (const PixelRect& rect : rects) {
            // The renderer saves and restores the scissor; the clear needs its own, counted
            // from the bottom.
            glEnable(GL_SCISSOR_TEST);
            glScissor(rect.x, height - rect.y - rect.height, rect.width, rect.height);
            clear_to_central_fill();
            glDisable(GL_SCISSOR_TEST);
            count_.pixels_redrawn +=
                static_cast<std::uint64_t>(rect.width) * static_cast<std::uint64_t>(rect.height);
        }
        if (!rects.empty()) {
            ImGui_ImplOpenGL3_RenderDrawData(&cut_.cut(draw_data, rects, &damage_));
        }
        if (!first_frame_checked_) {
            first_frame_checked_ = true;
            if (const auto gl_error = take_gl_errors()) {
                const std::string text = "OpenGL could not draw the window";
                error = DisplayError{
                    text, text + " (GL error " + *gl_error + ", " + gl_string(GL_RENDERER) + ")"};
                return false;
            }
        }
        ::Display* x = glXGetCurrentDisplay();
        const GLXDrawable drawable = glXGetCurrentDrawable();
        if (rects.empty() || std::exchange(uncovered_, false)) {
            copy_sub_buffer_(x, drawable, 0, 0, width, height);
            return true;
        }
        for (const PixelRect& rect : rects) {
            copy_sub_buffer_(x, drawable, rect.x, height - rect.y - rect.height, rect.width,
                             rect.height);
        }
        return true;
    }
#endif

    bool read_picture(std::vector<std::uint8_t>& rgba, int& width, int& height) override {
        make_current();
#if defined(__linux__)
        if (copy_sub_buffer_ != nullptr) {
            SDL_GL_GetDrawableSize(window_, &width, &height);
            glReadBuffer(GL_BACK);
            return read_bound(rgba, width, height, true);
        }
#endif
        if (kept_framebuffer_ != 0) {
            gl_.bind_framebuffer(GL_READ_FRAMEBUFFER, kept_framebuffer_);
            const bool read = read_bound(rgba, kept_width_, kept_height_, false);
            gl_.bind_framebuffer(GL_READ_FRAMEBUFFER, 0);
            width = kept_width_;
            height = kept_height_;
            return read;
        }
        // Drawn whole straight to the window: what a swap leaves behind cannot be read.
        if (!read_back_ || copy_width_ == 0) {
            return false;
        }
        rgba = copy_;
        width = copy_width_;
        height = copy_height_;
        return true;
    }

    // Where the window's buffer keeps the picture, the window's own pixels may be gone.
    void window_uncovered() override {
        uncovered_ = true;
    }

    RedrawCount redraw_count() const override {
        return count_;
    }

  private:
    // The bound read framebuffer's `width` x `height` pixels as RGBA rows from the top; a
    // window's rows run from the bottom, the kept picture's from the top.
    static bool read_bound(std::vector<std::uint8_t>& rgba, int width, int height, bool bottom_up) {
        rgba.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
        glPixelStorei(GL_PACK_ALIGNMENT, 1);
        glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
        if (!bottom_up) {
            return glGetError() == GL_NO_ERROR;
        }
        const std::size_t row = static_cast<std::size_t>(width) * 4;
        std::vector<std::uint8_t> swap(row);
        for (int y = 0; y < height / 2; ++y) {
            std::uint8_t* top = rgba.data() + static_cast<std::size_t>(y) * row;
            std::uint8_t* bottom = rgba.data() + static_cast<std::size_t>(height - 1 - y) * row;
            std::memcpy(swap.data(), top, row);
            std::memcpy(top, bottom, row);
            std::memcpy(bottom, swap.data(), row);
        }
        return glGetError() == GL_NO_ERROR;
    }

    // Another display's context may be current (the pixel check runs two side by side); SDL
    // returns at once when this one already is.
    void make_current() {
        SDL_GL_MakeCurrent(window_, context_);
    }

    // The framebuffer object that keeps the picture, made anew at a new drawable size. False
    // when the driver cannot make it: that picture is then drawn whole, straight to the window.
    bool keep_picture(int width, int height) {
        if (kept_framebuffer_ != 0 && width == kept_width_ && height == kept_height_) {
            return true;
        }
        drop_kept_picture();
        damage_.forget();
        if (width <= 0 || height <= 0) {
            return false;
        }
        gl_.gen_framebuffers(1, &kept_framebuffer_);
        gl_.gen_renderbuffers(1, &kept_colour_);
        gl_.bind_renderbuffer(GL_RENDERBUFFER, kept_colour_);
        gl_.renderbuffer_storage(GL_RENDERBUFFER, GL_RGBA8, width, height);
        gl_.bind_renderbuffer(GL_RENDERBUFFER, 0);
        gl_.bind_framebuffer(GL_FRAMEBUFFER, kept_framebuffer_);
        gl_.framebuffer_renderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER,
                                     kept_colour_);
        const bool complete =
            gl_.check_framebuffer_status(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
        gl_.bind_framebuffer(GL_FRAMEBUFFER, 0);
        if (!complete) {
            drop_kept_picture();
            return false;
        }
        kept_width_ = width;
        kept_height_ = height;
        return true;
    }

    void drop_kept_picture() {
        if (kept_framebuffer_ != 0) {
            gl_.delete_framebuffers(1, &kept_framebuffer_);
            gl_.delete_renderbuffers(1, &kept_colour_);
        }
        kept_framebuffer_ = 0;
        kept_colour_ = 0;
        kept_width_ = 0;
        kept_height_ = 0;
    }

    // Each damaged rectangle of the kept picture cleared and drawn again, the draw data cut to
    // the rectangles so that nothing outside them is touched.
    void draw_damage(ImDrawData& draw_data, int width, int height) {
        gl_.bind_framebuffer(GL_FRAMEBUFFER, kept_framebuffer_);
        glViewport(0, 0, width, height);
        // Every clip rectangle on its scissor's whole pixels, so that Damage never meets one
        // between pixels (at a scale such as 1.5), which it would redraw whole.
        const ClipsOnScissorPixels snapped(draw_data, width, height,
                                           ScissorRule::BottomCornerAndSize);
        const std::vector<PixelRect>& rects = damage_.update(draw_data, width, height);
        for (const PixelRect& rect : rects) {
            // The renderer saves and restores the scissor; the clear needs its own (the kept
            // picture's rows run from the top).
            glEnable(GL_SCISSOR_TEST);
            glScissor(rect.x, rect.y, rect.width, rect.height);
            clear_to_central_fill();
            glDisable(GL_SCISSOR_TEST);
            count_.pixels_redrawn +=
                static_cast<std::uint64_t>(rect.width) * static_cast<std::uint64_t>(rect.height);
        }
        if (!rects.empty()) {
            ImDrawData& cut = cut_.cut(draw_data, rects, &damage_);
            const DrawnFromTheTop turned(cut, height, gl_);
            ImGui_ImplOpenGL3_RenderDrawData(&cut);
        }
    }

    SDL_Window* window_;
    SDL_GLContext context_;
    bool partial_redraw_;
    const bool kept_in_window_;
    const bool read_back_;
    bool platform_ready_ = false;
    bool renderer_ready_ = false;
    bool first_frame_checked_ = false;
    FramebufferFunctions gl_;
#if defined(__linux__)
    CopySubBuffer copy_sub_buffer_ = nullptr;  // set: the back buffer keeps the picture
    int back_width_ = 0;                       // its size at the last present
    int back_height_ = 0;
#endif
    Damage damage_;
    CutToRects cut_;
    bool uncovered_ = false;       // the back buffer keeps it: the next copy is of all of it
    GLuint kept_framebuffer_ = 0;  // 0: none, every picture drawn whole to the window
    GLuint kept_colour_ = 0;
    int kept_width_ = 0;
    int kept_height_ = 0;
    RedrawCount count_;
    std::vector<std::uint8_t> copy_;  // read_back_: the last picture drawn whole to the window
    int copy_width_ = 0;
    int copy_height_ = 0;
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
    auto display = std::make_unique<OpenGlDisplay>(window, context, options);
    if (!display->init(error)) {
        return nullptr;
    }
    return display;
}

}  // namespace clatterbox
