// The window shell: SDL's event loop around the display, the App and its frames. When a frame is
// drawn and whether its picture is shown is decided by the frame pacing (window/pacing.h).
//
// Sections: repaint requests · keyboard gathering · SDL events and drivers · window scale ·
// run_window.
#include "window/shell.h"

#include <SDL.h>
#include <imgui.h>
#include <imgui_impl_sdl.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "ui/fonts.h"
#include "ui/scale.h"
#include "window/fingerprint.h"
#include "window/pacing.h"
#include "window/platform.h"

namespace clatterbox {

// ---- repaint requests ----------------------------------------------------------------------

namespace {

// Shared by the window thread and whatever thread drives the sound; outlives the shell because the
// silent clock thread is detached and may still call request_repaint after the window closed.
struct RepaintChannel {
    Uint32 event_type = 0;
    // Set by the first request after a frame, cleared by the window thread when it takes the
    // event: a burst of requests pushes one event and so makes one frame.
    std::atomic<bool> pending{false};
    // Guards `open` against SDL_Quit running while another thread is inside SDL_PushEvent.
    std::mutex mutex;
    bool open = true;

    // Any thread. Never blocks for long: the mutex is only held around SDL_PushEvent.
    void request() {
        if (pending.exchange(true)) {
            return;
        }
        std::lock_guard<std::mutex> guard(mutex);
        if (!open) {
            return;
        }
        SDL_Event event{};
        event.type = event_type;
        SDL_PushEvent(&event);
    }

    // Window thread, before SDL_Quit.
    void close() {
        std::lock_guard<std::mutex> guard(mutex);
        open = false;
    }
};

// ---- keyboard gathering ----------------------------------------------------------------------

InputEvent paste_event(bool repeated);

// SDL's keyboard events in the order they came, as the frame's input events. ImGui 1.86 keeps
// typed text and key presses in separate queues, which loses that order, so they are read here.
void gather_keyboard(const SDL_Event& event, std::vector<InputEvent>& events) {
    if (event.type == SDL_TEXTINPUT) {
        InputEvent typed;
        typed.kind = InputEvent::Kind::Text;
        typed.text = event.text.text;
        events.push_back(std::move(typed));
        return;
    }
    if (event.type != SDL_KEYDOWN) {
        return;
    }
    // Automatic repeats (event.key.repeat != 0) count as presses too.
    const SDL_Keycode key = event.key.keysym.sym;
    const Uint16 mods = event.key.keysym.mod;
    const bool ctrl = (mods & KMOD_CTRL) != 0;
    const bool alt = (mods & KMOD_ALT) != 0;
    const bool shift = (mods & KMOD_SHIFT) != 0;
    switch (key) {
        case SDLK_ESCAPE:
            events.push_back(InputEvent{InputEvent::Kind::Escape, {}});
            return;
        case SDLK_BACKSPACE:
            events.push_back(InputEvent{InputEvent::Kind::Backspace, {}});
            return;
        case SDLK_RETURN:
        case SDLK_KP_ENTER:
            events.push_back(InputEvent{InputEvent::Kind::Enter, {}});
            return;
        default:
            break;
    }
    const bool paste = (key == SDLK_v && ctrl && !alt) || (key == SDLK_INSERT && shift && !ctrl);
    if (!paste) {
        return;
    }
    events.push_back(paste_event(event.key.repeat != 0));
}

// The clipboard's text as a paste event, or word that it could not be read.
InputEvent read_paste() {
#if defined(__linux__)
    // SDL 2.26 on X11 gives an empty text for a large one (an incremental transfer): the text is
    // read here instead. The cap keeps a clipboard of any size from taking memory without
    // bound; what a paste may queue is far less than that anyway.
    const char* driver = SDL_GetCurrentVideoDriver();
    if (driver != nullptr && std::strcmp(driver, "x11") == 0) {
        ClipboardText read = read_clipboard_text(CLIPBOARD_LIMIT);
        if (read.failed) {
            return InputEvent{InputEvent::Kind::PasteFailed, {}};
        }
        InputEvent event{InputEvent::Kind::Paste, {}, {}};
        event.shared_text = std::make_shared<const std::string>(read.text.value_or(std::string()));
        return event;
    }
#endif
    // SDL returns an empty string (never null in practice) when the clipboard holds no text;
    // the result is ours to free either way.
    InputEvent event{InputEvent::Kind::Paste, {}, {}};
    if (char* clipboard = SDL_GetClipboardText()) {
        event.shared_text = std::make_shared<const std::string>(clipboard);
        SDL_free(clipboard);
    }
    return event;
}

// The paste command's event. While the keys are held the clipboard does not change, so automatic
// repeats paste the text read at the press again instead of reading it anew: a large text takes
// tens of milliseconds to hand over, more than the time between two repeats, and reading it every
// time would leave the window ever further behind the keyboard.
InputEvent paste_event(bool repeated) {
    static std::optional<InputEvent> pressed;  // the window thread's alone
    if (!repeated || !pressed) {
        pressed = read_paste();
    }
    return *pressed;
}

// ---- SDL events and drivers ------------------------------------------------------------------

double refresh_rate_of(SDL_Window* window) {
    SDL_DisplayMode mode{};
    const int index = SDL_GetWindowDisplayIndex(window);
    if (index >= 0 && SDL_GetCurrentDisplayMode(index, &mode) == 0 && mode.refresh_rate > 0) {
        return mode.refresh_rate;
    }
    return 60.0;
}

bool is_input_event(Uint32 type) {
    switch (type) {
        case SDL_KEYDOWN:
        case SDL_KEYUP:
        case SDL_TEXTINPUT:
        case SDL_TEXTEDITING:
        case SDL_MOUSEMOTION:
        case SDL_MOUSEBUTTONDOWN:
        case SDL_MOUSEBUTTONUP:
        case SDL_MOUSEWHEEL:
        case SDL_WINDOWEVENT:
            return true;
        default:
            return false;
    }
}

// The window shows the key when it is heard, to the frame, so a frame that starts late on a busy
// machine shows an edge late. The window thread asks for more than an ordinary share, as the
// audio thread does: on Linux nice -10 (setpriority where allowed, else through RealtimeKit, as
// desktop shells ask), on Windows THREAD_PRIORITY_HIGHEST. Asked before the display opens, so
// that the threads started after it inherit it on Linux: the graphics driver's for the window
// (Mesa's software rasteriser's), the listener's and the silent clock's (SDL's audio thread sets
// its own). A frame takes a few milliseconds at most and the window draws only on demand, so the
// rest of the machine loses next to nothing. Refused, the thread stays as it was.
void raise_window_thread_priority() {
    SDL_SetThreadPriority(SDL_THREAD_PRIORITY_HIGH);
}

// The video drivers that show nothing: a window there is a window nobody sees.
bool is_invisible_driver(const char* driver) {
    return driver != nullptr &&
           (std::strcmp(driver, "offscreen") == 0 || std::strcmp(driver, "dummy") == 0);
}

bool user_chose_driver(const char* driver) {
    const char* chosen = SDL_getenv("SDL_VIDEODRIVER");
    if (chosen == nullptr || driver == nullptr) {
        return false;
    }
    // SDL_VIDEODRIVER may list several drivers separated by commas.
    std::string list = chosen;
    std::size_t start = 0;
    while (start <= list.size()) {
        const std::size_t end = std::min(list.find(',', start), list.size());
        if (SDL_strcasecmp(list.substr(start, end - start).c_str(), driver) == 0) {
            return true;
        }
        start = end + 1;
    }
    return false;
}

DisplayError sdl_error(const std::string& what) {
    const std::string text = what + ": " + SDL_GetError();
    return DisplayError{text, text};
}

// ---- window scale ------------------------------------------------------------------------------

struct WindowSize {
    int width = 0;
    int height = 0;
};

WindowSize pixel_size(SDL_Window* window) {
    WindowSize size;
    SDL_GetWindowSizeInPixels(window, &size.width, &size.height);
    return size;
}

// The window's size in SDL's units: pixels on X11 and Windows, logical units on Wayland.
WindowSize unit_size(SDL_Window* window) {
    WindowSize size;
    SDL_GetWindowSize(window, &size.width, &size.height);
    return size;
}

// Pixels per SDL size unit: 1 but on Wayland with SDL_WINDOW_ALLOW_HIGHDPI.
float drawable_ratio(SDL_Window* window) {
    const WindowSize pixels = pixel_size(window);
    const WindowSize units = unit_size(window);
    return units.width > 0 && pixels.width > 0
               ? static_cast<float>(pixels.width) / static_cast<float>(units.width)
               : 1.0f;
}

float read_scale(SDL_Window* window) {
    return choose_scale(std::getenv("CLATTERBOX_SCALE"), system_scale(window),
                        drawable_ratio(window));
}

// Sizes the window for `scale`: its minimum from the options, its size `logical` points; a
// window not shown yet is centred again, as it was at its first size. A maximised or
// full-screen window keeps the size the system gave it.
void fit_window(SDL_Window* window, const WindowOptions& options, float scale, ImVec2 logical,
                bool not_shown) {
    const float units = scale / drawable_ratio(window);  // SDL size units per logical point
    auto to_units = [units](float points) { return static_cast<int>(std::lround(points * units)); };
    SDL_SetWindowMinimumSize(window, to_units(static_cast<float>(options.min_width)),
                             to_units(static_cast<float>(options.min_height)));
    if ((SDL_GetWindowFlags(window) & (SDL_WINDOW_MAXIMIZED | SDL_WINDOW_FULLSCREEN)) == 0) {
        SDL_SetWindowSize(window, to_units(logical.x), to_units(logical.y));
        if (not_shown) {
            const int display = std::max(SDL_GetWindowDisplayIndex(window), 0);
            SDL_SetWindowPosition(window, SDL_WINDOWPOS_CENTERED_DISPLAY(display),
                                  SDL_WINDOWPOS_CENTERED_DISPLAY(display));
        }
    }
}

#ifdef _WIN32
// SDL 2.26 calls this for every Windows message of the window thread, before handling it itself.
// WM_DPICHANGED: the window moved to a monitor of another scale; the shell reads it again
// before the next frame.
void SDLCALL note_dpi_change(void* userdata, void*, unsigned int message, Uint64, Sint64) {
    constexpr unsigned int WM_DPICHANGED_MESSAGE = 0x02E0;
    if (message == WM_DPICHANGED_MESSAGE) {
        *static_cast<bool*>(userdata) = true;
    }
}
#endif

}  // namespace

// ---- run_window ------------------------------------------------------------------------------

std::optional<DisplayError> run_window(const WindowOptions& options, DisplayPath path,
                                       const AppFactory& factory) {
    SDL_SetHint(SDL_HINT_APP_NAME, options.app_name.c_str());
#ifndef _WIN32
    // SDL 2.26 reads the X11 class and the Wayland app id from these when video starts.
    setenv("SDL_VIDEO_X11_WMCLASS", options.app_id.c_str(), 1);
    setenv("SDL_VIDEO_WAYLAND_WMCLASS", options.app_id.c_str(), 1);
#endif
    if (SDL_Init(SDL_INIT_VIDEO | SDL_INIT_EVENTS) != 0) {
        const DisplayError error = sdl_error("Could not start SDL video");
        SDL_Quit();
        return error;
    }
    raise_window_thread_priority();
    const char* driver = SDL_GetCurrentVideoDriver();
    if (is_invisible_driver(driver) && !user_chose_driver(driver)) {
        const std::string text =
            std::string("No display: SDL found only its invisible \"") + driver + "\" video driver";
        SDL_Quit();
        return DisplayError{text, text};
    }

    auto repaint = std::make_shared<RepaintChannel>();
    repaint->event_type = SDL_RegisterEvents(1);
    if (repaint->event_type == static_cast<Uint32>(-1)) {
        const DisplayError error = sdl_error("Could not register the repaint event");
        SDL_Quit();
        return error;
    }

    IMGUI_CHECKVERSION();
    ImGuiContext* context = ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;  // the App keeps nothing in ImGui's own settings file
    io.LogFilename = nullptr;
    FontsPtr fonts = load_fonts(*io.Fonts);

    DisplayError error;
    std::unique_ptr<Display> display = open_display(path, options, error);
    if (!display) {
        fonts.reset();
        ImGui::DestroyContext(context);
        SDL_Quit();
        return error;
    }
    SDL_Window* window = display->window();
    const Uint32 window_id = SDL_GetWindowID(window);
    const auto frame_interval = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(1.0 / refresh_rate_of(window)));

    // The fonts were baked at scale 1 before the window existed: bake them again if the system's
    // scale for the window differs, and give the window its logical size at that scale.
    std::unique_ptr<App> app;
    float scale = 1.0f;
    bool scale_may_have_changed = true;
    auto follow_scale = [&](ImVec2 logical) -> bool {
        scale_may_have_changed = false;
        const float now = read_scale(window);
        if (now == scale) {
            return true;
        }
        fit_window(window, options, now, logical, !app);
        scale = now;
        rebake_fonts(*fonts, *io.Fonts, scale);
        return display->rebuild_fonts(error);
    };
#ifdef _WIN32
    SDL_SetWindowsMessageHook(note_dpi_change, &scale_may_have_changed);
#endif
    // The initial size is given in logical points; at scale 1 the window already has it.
    const ImVec2 initial(static_cast<float>(options.width), static_cast<float>(options.height));
    if (!follow_scale(initial)) {
        display.reset();
        fonts.reset();
        ImGui::DestroyContext(context);
        SDL_Quit();
        return error;
    }
    SDL_ShowWindow(window);

    app = factory(
        context, [repaint] { repaint->request(); }, fonts.get());

    std::vector<InputEvent> keyboard;
    FramePacer pacer(frame_interval);
    bool running = true;
    std::optional<DisplayError> failure;

    auto handle = [&](const SDL_Event& event) {
        if (event.type == repaint->event_type) {
            repaint->pending.store(false);
            pacer.repaint_requested();
            return;
        }
        ImGui_ImplSDL2_ProcessEvent(&event);
        if (event.type == SDL_QUIT) {
            running = false;
            return;
        }
        if (event.type == SDL_DISPLAYEVENT) {
            scale_may_have_changed = true;
        }
        if (event.type == SDL_WINDOWEVENT && event.window.windowID == window_id) {
            switch (event.window.event) {
                case SDL_WINDOWEVENT_CLOSE:
                    running = false;
                    return;
                case SDL_WINDOWEVENT_SIZE_CHANGED:
                case SDL_WINDOWEVENT_DISPLAY_CHANGED:
                    // Moved to a monitor of another scale (Windows resizes the window then).
                    scale_may_have_changed = true;
                    pacer.window_uncovered();
                    break;
                case SDL_WINDOWEVENT_EXPOSED:
                case SDL_WINDOWEVENT_RESTORED:
                    pacer.window_uncovered();
                    break;
                default:
                    break;
            }
        }
        gather_keyboard(event, keyboard);
        if (is_input_event(event.type)) {
            pacer.input_came();
        }
    };

    while (running) {
        const std::optional<Clock::time_point> due = pacer.due();
        const std::optional<std::chrono::milliseconds> wait = wait_before(due, Clock::now());
        SDL_Event event;
        if (!wait) {
            if (SDL_WaitEvent(&event) == 0) {
                failure = sdl_error("SDL event loop failed");
                break;
            }
            handle(event);
        } else if (wait->count() > 0) {
            // SDL_WaitEventTimeout returns early on any event: loop back and check the deadline.
            if (SDL_WaitEventTimeout(&event, static_cast<int>(wait->count())) != 0) {
                handle(event);
            }
        }
        while (running && SDL_PollEvent(&event) != 0) {
            handle(event);
        }
        if (!running || !due || Clock::now() < *due) {
            continue;
        }

        // Between frames: a new scale keeps the window's size in logical points, the last
        // frame's.
        if (scale_may_have_changed &&
            !follow_scale(io.DisplaySize.x > 0 ? io.DisplaySize : initial)) {
            failure = error;
            break;
        }

        // One frame, laid out in logical points and drawn in pixels.
        const auto frame_time = Clock::now();
        display->begin_frame();
        const WindowSize pixels = pixel_size(window);
        const WindowSize units = unit_size(window);
        begin_scaled_frame(
            io, scale, ImVec2(static_cast<float>(pixels.width), static_cast<float>(pixels.height)),
            ImVec2(static_cast<float>(units.width), static_cast<float>(units.height)));
        ImGui::NewFrame();
        const FrameRequest request =
            update(*app, FrameInput{std::move(keyboard), frame_time, pacer.shown_ahead()});
        keyboard.clear();
        ImGui::Render();
        ImDrawData* draw_data = ImGui::GetDrawData();
        to_pixels(*draw_data);
        if (pacer.frame_built(frame_time, hash_draw_data(*draw_data), request.next_frame_in,
                              request.key_change_in)) {
            if (!display->present(draw_data, error)) {
                failure = error;
                break;
            }
            // The window shows the key as it will be heard when the picture appears: follow
            // how long pictures take.
            pacer.picture_shown(Clock::now() - frame_time);
        }
    }

    // Teardown order: no more repaint events once SDL goes; the App (and with it the sound
    // stream) before the display; the fonts and the ImGui context after the backends.
    repaint->close();
#ifdef _WIN32
    SDL_SetWindowsMessageHook(nullptr, nullptr);
#endif
    app.reset();
    display.reset();
    fonts.reset();
    ImGui::DestroyContext(context);
    SDL_Quit();
    return failure;
}

}  // namespace clatterbox
