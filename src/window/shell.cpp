// The window shell: SDL's event loop around the display, the App and its frames. When a frame is
// drawn and whether its picture is shown is decided by the frame pacing (window/pacing.h).
//
// What the shell owns is built in order, one owner per step (SDL's video, the repaint channel, the
// toolkit's context, the fonts, the display with its window, the App), and torn down in reverse,
// once, by the shell's destructor, whichever way the run ends.
//
// Sections: the clipboard's paste · SDL events and drivers · window scale · repaint requests ·
// the owners · the shell · run_window.
#include "window/shell.h"

#include <SDL.h>
#include <imgui.h>
#include <imgui_impl_sdl.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ui/fonts.h"
#include "ui/scale.h"
#include "window/fingerprint.h"
#include "window/keyboard.h"
#include "window/pacing.h"
#include "window/platform.h"

namespace clatterbox {

namespace {

// ---- the clipboard's paste -------------------------------------------------------------------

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

// The least time between two frames: the display's refresh interval.
Clock::duration frame_interval(SDL_Window* window) {
    return std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(1.0 / refresh_rate_of(window)));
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

// ---- repaint requests ----------------------------------------------------------------------

// How other threads ask the window thread for a frame: an SDL event of its own type. Shared by
// the shell and every RepaintRequest it handed out; outlives the shell, because the silent
// clock's thread is detached and may still call request() after the window closed.
class RepaintChannel {
  public:
    // Window thread, once SDL's events run. Null with `error` set when SDL has no event type left.
    static std::shared_ptr<RepaintChannel> open(DisplayError& error) {
        const Uint32 type = SDL_RegisterEvents(1);
        if (type == static_cast<Uint32>(-1)) {
            error = sdl_error("Could not register the repaint event");
            return nullptr;
        }
        return std::shared_ptr<RepaintChannel>(new RepaintChannel(type));
    }

    // Any thread: SDL's audio thread (the sound callback, after a buffer that marks a change), the
    // silent clock's thread, the window's listening thread (a datagram came), SDL's audio or
    // device thread when the output is lost. Never blocks for long: the mutex is only held around
    // SDL_PushEvent. A no-op once closed.
    void request() {
        if (pending_.exchange(true)) {
            return;  // a burst of requests pushes one event and so makes one frame
        }
        std::lock_guard<std::mutex> guard(mutex_);
        if (!open_) {
            return;
        }
        SDL_Event event{};
        event.type = event_type_;
        SDL_PushEvent(&event);
    }

    // Window thread, as it takes the event: the next request pushes one again.
    bool take(const SDL_Event& event) {
        if (event.type != event_type_) {
            return false;
        }
        pending_.store(false);
        return true;
    }

    // Window thread, first thing of the shell's teardown: waits for a push in progress, and
    // no request reaches SDL afterwards, so none runs while SDL quits or after.
    void close() {
        std::lock_guard<std::mutex> guard(mutex_);
        open_ = false;
    }

  private:
    explicit RepaintChannel(Uint32 event_type) : event_type_(event_type) {}

    const Uint32 event_type_;
    // Set by the first request after a frame, cleared by the window thread when it takes the
    // event.
    std::atomic<bool> pending_{false};
    // Guards open_ against the teardown running while another thread is inside SDL_PushEvent.
    std::mutex mutex_;
    bool open_ = true;
};

// ---- the owners --------------------------------------------------------------------------------
// Each holds one thing the shell starts and ends it when it goes. All window thread.

// SDL's video and events, with the program's names for the window system and the window thread's
// priority raised; SDL_Quit when it goes.
class SdlVideo {
  public:
    // Null with `error` set when SDL's video cannot start or finds only a driver that shows
    // nothing (unless the user chose it).
    static std::unique_ptr<SdlVideo> start(const WindowOptions& options, DisplayError& error) {
        SDL_SetHint(SDL_HINT_APP_NAME, options.app_name.c_str());
#ifndef _WIN32
        // SDL 2.26 reads the X11 class and the Wayland app id from these when video starts.
        setenv("SDL_VIDEO_X11_WMCLASS", options.app_id.c_str(), 1);
        setenv("SDL_VIDEO_WAYLAND_WMCLASS", options.app_id.c_str(), 1);
        // Mesa's software renderers (llvmpipe for OpenGL, lavapipe for Vulkan) rasterise in a
        // thread per core, all woken for every picture. A picture here redraws a few percent of
        // the window, which one thread does in well under a millisecond, while waking the others
        // cost more than all of it: the window thread rasterises alone, unless the user said
        // otherwise. Read when the renderer starts (before the display opens); other drivers
        // ignore it. No other thread runs yet.
        if (options.partial_redraw) {
            setenv("LP_NUM_THREADS", "0", 0);
        }
#endif
        // Made first: a failed start is undone by SDL_Quit too.
        std::unique_ptr<SdlVideo> video(new SdlVideo);
        if (SDL_Init(SDL_INIT_VIDEO | SDL_INIT_EVENTS) != 0) {
            error = sdl_error("Could not start SDL video");
            return nullptr;
        }
        raise_window_thread_priority();
        const char* driver = SDL_GetCurrentVideoDriver();
        if (is_invisible_driver(driver) && !user_chose_driver(driver)) {
            const std::string text = std::string("No display: SDL found only its invisible \"") +
                                     driver + "\" video driver";
            error = DisplayError{text, text};
            return nullptr;
        }
        return video;
    }

    ~SdlVideo() {
        SDL_Quit();
    }
    SdlVideo(const SdlVideo&) = delete;
    SdlVideo& operator=(const SdlVideo&) = delete;

  private:
    SdlVideo() = default;
};

// The toolkit's context, current while it lives, keeping nothing in files of its own.
class ToolkitContext {
  public:
    ToolkitContext() {
        IMGUI_CHECKVERSION();
        context_ = ImGui::CreateContext();
        ImGuiIO& io = ImGui::GetIO();
        io.IniFilename = nullptr;  // the App keeps nothing in ImGui's own settings file
        io.LogFilename = nullptr;
    }
    ~ToolkitContext() { ImGui::DestroyContext(context_); }
    ToolkitContext(const ToolkitContext&) = delete;
    ToolkitContext& operator=(const ToolkitContext&) = delete;

    ImGuiContext* context() const { return context_; }

  private:
    ImGuiContext* context_ = nullptr;
};

// On Windows, SDL's hook into the window thread's messages that notes a change of monitor scale
// (WM_DPICHANGED) into `changed`, which must outlive it; removed when it goes. Nothing elsewhere:
// there the scale changes arrive as SDL events.
class DpiChangeWatch {
  public:
    explicit DpiChangeWatch([[maybe_unused]] bool& changed) {
#ifdef _WIN32
        SDL_SetWindowsMessageHook(note_dpi_change, &changed);
#endif
    }
    ~DpiChangeWatch() {
#ifdef _WIN32
        SDL_SetWindowsMessageHook(nullptr, nullptr);
#endif
    }
    DpiChangeWatch(const DpiChangeWatch&) = delete;
    DpiChangeWatch& operator=(const DpiChangeWatch&) = delete;

  private:
#ifdef _WIN32
    // Window thread: SDL 2.26 calls it for every Windows message of the window thread, before
    // handling it itself. WM_DPICHANGED: the window moved to a monitor of another scale; the
    // shell reads it again before the next frame.
    static void SDLCALL note_dpi_change(void* userdata, void*, unsigned int message, Uint64,
                                        Sint64) {
        constexpr unsigned int WM_DPICHANGED_MESSAGE = 0x02E0;
        if (message == WM_DPICHANGED_MESSAGE) {
            *static_cast<bool*>(userdata) = true;
        }
    }
#endif
};

// ---- the shell -------------------------------------------------------------------------------

// One run of the window: open() builds the owners in order, run() is the event loop, and the
// destructor tears down whatever was built, in reverse. Window thread only.
class Shell {
  public:
    explicit Shell(const WindowOptions& options) : options_(options) {}
    ~Shell();
    Shell(const Shell&) = delete;
    Shell& operator=(const Shell&) = delete;

    // Everything up to the App, in order; the error of the first step that fails.
    std::optional<DisplayError> open(DisplayPath path, const AppFactory& factory);
    // Until the user closes the window (none) or the display fails (the error).
    std::optional<DisplayError> run();

  private:
    // The logical size the window is given at scale 1, in points.
    ImVec2 initial_size() const {
        return ImVec2(static_cast<float>(options_.width), static_cast<float>(options_.height));
    }
    bool follow_scale(ImVec2 logical);
    // Waits for what comes before the frame `due` (none: until an event) and takes every event
    // there is; false when SDL's event loop failed.
    bool take_events(std::optional<Clock::time_point> due);
    void handle(const SDL_Event& event);
    std::optional<DisplayError> draw_frame();

    const WindowOptions& options_;

    // The loop's state. Declared before the owners, so that it outlives them all: the DPI watch
    // writes scale_may_have_changed_ until it goes.
    SDL_Window* window_ = nullptr;  // the display's
    Uint32 window_id_ = 0;
    float scale_ = 1.0f;
    bool scale_may_have_changed_ = true;
    std::optional<FramePacer> pacer_;
    std::vector<InputEvent> keyboard_;
    KeyboardGatherer keyboard_gatherer_{read_paste};
    bool running_ = true;
    std::uint64_t frames_built_ = 0;  // for CLATTERBOX_REDRAW_COUNT
    DisplayError error_;

    // The owners in the order open() builds them; they go in reverse, after the destructor's
    // body.
    StrayWakeupGuard stray_wakeups_;  // before SDL's video: SDL keeps the X error handler it finds
    std::unique_ptr<SdlVideo> sdl_;
    std::shared_ptr<RepaintChannel> repaint_;
    std::unique_ptr<ToolkitContext> toolkit_;
    FontsPtr fonts_;                    // baked into the context's atlas
    std::unique_ptr<Display> display_;  // the window, its renderer and the toolkit's backends
    std::unique_ptr<DpiChangeWatch> dpi_watch_;
    std::unique_ptr<App> app_;  // the sound stream and the listening thread end with it
};

Shell::~Shell() {
    // First, before anything goes: from here on a repaint request from any thread is a no-op.
    // The App's threads (the sound's, the listening one) end with the App below, but the silent
    // clock's thread is detached and keeps calling; none of them reaches SDL, the event queue or
    // the window again. The owners then go in reverse: the App (the sound stream stops, the
    // listening thread is joined) before the display it draws on; the backends, the GL context
    // and the window before the fonts and the toolkit's context; SDL_Quit last.
    if (repaint_) {
        repaint_->close();
    }
}

std::optional<DisplayError> Shell::open(DisplayPath path, const AppFactory& factory) {
    sdl_ = SdlVideo::start(options_, error_);
    if (!sdl_) {
        return error_;
    }
    repaint_ = RepaintChannel::open(error_);
    if (!repaint_) {
        return error_;
    }
    toolkit_ = std::make_unique<ToolkitContext>();
    fonts_ = load_fonts(*ImGui::GetIO().Fonts);
    display_ = open_display(path, options_, error_);
    if (!display_) {
        return error_;
    }
    window_ = display_->window();
    window_id_ = SDL_GetWindowID(window_);
    pacer_.emplace(frame_interval(window_));
    dpi_watch_ = std::make_unique<DpiChangeWatch>(scale_may_have_changed_);

    // The fonts were baked at scale 1 before the window existed: bake them again if the system's
    // scale for the window differs, and give the window its logical size at that scale.
    if (!follow_scale(initial_size())) {
        return error_;
    }
    SDL_ShowWindow(window_);

    // Called by the App's threads (see RepaintChannel::request); holds the channel, not the
    // shell.
    RepaintRequest request_repaint = [repaint = repaint_] { repaint->request(); };
    app_ = factory(toolkit_->context(), std::move(request_repaint), fonts_.get());
    return std::nullopt;
}

bool Shell::follow_scale(ImVec2 logical) {
    scale_may_have_changed_ = false;
    const float now = read_scale(window_);
    if (now == scale_) {
        return true;
    }
    // A window not shown yet (no App yet) is centred again at its new size.
    fit_window(window_, options_, now, logical, !app_);
    scale_ = now;
    rebake_fonts(*fonts_, *ImGui::GetIO().Fonts, scale_);
    return display_->rebuild_fonts(error_);
}

std::optional<DisplayError> Shell::run() {
    while (running_) {
        const std::optional<Clock::time_point> due = pacer_->due();
        if (!take_events(due)) {
            return sdl_error("SDL event loop failed");
        }
        if (!running_ || !due || Clock::now() < *due) {
            continue;
        }
        if (auto failure = draw_frame()) {
            return failure;
        }
    }
    // For the benchmark of what pictures cost (bench/app): how many were shown and how much of
    // them was drawn.
    if (std::getenv("CLATTERBOX_REDRAW_COUNT") != nullptr) {
        const RedrawCount count = display_->redraw_count();
        std::fprintf(stderr,
                     "clatterbox: %llu pictures shown, %.1f %% of their pixels redrawn, "
                     "%llu frames built\n",
                     static_cast<unsigned long long>(count.pictures), count.share_redrawn() * 100.0,
                     static_cast<unsigned long long>(frames_built_));
    }
    return std::nullopt;
}

bool Shell::take_events(std::optional<Clock::time_point> due) {
    const std::optional<std::chrono::milliseconds> wait = wait_before(due, Clock::now());
    SDL_Event event;
    if (!wait) {
        if (SDL_WaitEvent(&event) == 0) {
            return false;
        }
        handle(event);
    } else if (wait->count() > 0) {
        // SDL_WaitEventTimeout returns early on any event: the loop comes back to check the
        // deadline.
        if (SDL_WaitEventTimeout(&event, static_cast<int>(wait->count())) != 0) {
            handle(event);
        }
    }
    while (running_ && SDL_PollEvent(&event) != 0) {
        handle(event);
    }
    return true;
}

void Shell::handle(const SDL_Event& event) {
    if (repaint_->take(event)) {
        pacer_->repaint_requested();
        return;
    }
    ImGui_ImplSDL2_ProcessEvent(&event);
    if (event.type == SDL_QUIT) {
        running_ = false;
        return;
    }
    if (event.type == SDL_DISPLAYEVENT) {
        scale_may_have_changed_ = true;
    }
    if (event.type == SDL_WINDOWEVENT && event.window.windowID == window_id_) {
        switch (event.window.event) {
            case SDL_WINDOWEVENT_CLOSE:
                running_ = false;
                return;
            case SDL_WINDOWEVENT_SIZE_CHANGED:
            case SDL_WINDOWEVENT_DISPLAY_CHANGED:
                // Moved to a monitor of another scale (Windows resizes the window then).
                scale_may_have_changed_ = true;
                pacer_->window_uncovered();
                display_->window_uncovered();
                break;
            case SDL_WINDOWEVENT_EXPOSED:
            case SDL_WINDOWEVENT_RESTORED:
                pacer_->window_uncovered();
                display_->window_uncovered();
                break;
            default:
                break;
        }
    }
    keyboard_gatherer_.take(event, keyboard_);
    if (is_input_event(event.type)) {
        pacer_->input_came();
    }
}

std::optional<DisplayError> Shell::draw_frame() {
    ImGuiIO& io = ImGui::GetIO();
    // Between frames: a new scale keeps the window's size in logical points, the last frame's.
    if (scale_may_have_changed_ &&
        !follow_scale(io.DisplaySize.x > 0 ? io.DisplaySize : initial_size())) {
        return error_;
    }

    // One frame, laid out in logical points and drawn in pixels.
    const auto frame_time = Clock::now();
    ++frames_built_;
    display_->begin_frame();
    const WindowSize pixels = pixel_size(window_);
    const WindowSize units = unit_size(window_);
    begin_scaled_frame(io, scale_,
                       ImVec2(static_cast<float>(pixels.width), static_cast<float>(pixels.height)),
                       ImVec2(static_cast<float>(units.width), static_cast<float>(units.height)));
    ImGui::NewFrame();
    const FrameRequest request =
        update(*app_, FrameInput{std::move(keyboard_), frame_time, pacer_->shown_ahead()});
    keyboard_.clear();
    ImGui::Render();
    ImDrawData* draw_data = ImGui::GetDrawData();
    to_pixels(*draw_data);
    if (pacer_->frame_built(frame_time, hash_draw_data(*draw_data), request.next_frame_in,
                            request.key_change_in)) {
        if (!display_->present(draw_data, error_)) {
            return error_;
        }
        // The window shows the key as it will be heard when the picture appears: follow how
        // long pictures take.
        pacer_->picture_shown(Clock::now() - frame_time);
    }
    return std::nullopt;
}

}  // namespace

// ---- run_window ------------------------------------------------------------------------------

std::optional<DisplayError> run_window(const WindowOptions& options, DisplayPath path,
                                       const AppFactory& factory) {
    Shell shell(options);
    if (auto error = shell.open(path, factory)) {
        return error;
    }
    return shell.run();
}

}  // namespace clatterbox
