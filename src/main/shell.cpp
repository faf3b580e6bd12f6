// The window shell: SDL's event loop around the display, the App and its frames. Frames are drawn
// only when something asks for one, never faster than the display refreshes, and a frame whose
// picture equals the previous one is not rendered again.
//
// Sections: repaint requests · keyboard gathering · frame pacing · run_window.
#include "main/shell.h"

#include <SDL.h>
#include <imgui.h>
#include <imgui_impl_sdl.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "app/fonts.h"
#include "main/platform.h"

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

// ---- frame pacing ----------------------------------------------------------------------------

// A frame drawn because of input is followed by this many more, for what ImGui shows one frame
// late (tooltips, a window fitting its new contents, a scroll following its end).
constexpr int FRAMES_AFTER_INPUT = 2;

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

}  // namespace

std::uint64_t hash_draw_data(const ImDrawData& data) {
    // 64-bit multiply-xorshift over the raw buffers, word by word; the same bytes give the same
    // picture, and a 64-bit collision between two consecutive frames is not a practical concern.
    std::uint64_t h = 0x9E3779B97F4A7C15ull;
    auto mix = [&h](std::uint64_t word) {
        h ^= word;
        h *= 0xFF51AFD7ED558CCDull;
        h ^= h >> 32;
    };
    auto mix_bytes = [&mix](const void* bytes, std::size_t size) {
        const auto* p = static_cast<const unsigned char*>(bytes);
        std::size_t i = 0;
        for (; i + 8 <= size; i += 8) {
            std::uint64_t word;
            std::memcpy(&word, p + i, 8);
            mix(word);
        }
        std::uint64_t tail = 0;
        if (size > i) {
            std::memcpy(&tail, p + i, size - i);
        }
        mix(tail ^ (static_cast<std::uint64_t>(size) << 56));
    };
    mix_bytes(&data.DisplayPos, sizeof data.DisplayPos);
    mix_bytes(&data.DisplaySize, sizeof data.DisplaySize);
    mix_bytes(&data.FramebufferScale, sizeof data.FramebufferScale);
    mix(static_cast<std::uint64_t>(data.CmdListsCount));
    for (int l = 0; l < data.CmdListsCount; ++l) {
        const ImDrawList& list = *data.CmdLists[l];
        mix_bytes(list.VtxBuffer.Data,
                  sizeof(ImDrawVert) * static_cast<std::size_t>(list.VtxBuffer.Size));
        mix_bytes(list.IdxBuffer.Data,
                  sizeof(ImDrawIdx) * static_cast<std::size_t>(list.IdxBuffer.Size));
        for (const ImDrawCmd& cmd : list.CmdBuffer) {
            mix_bytes(&cmd.ClipRect, sizeof cmd.ClipRect);
            mix(reinterpret_cast<std::uintptr_t>(cmd.TextureId));
            mix(cmd.VtxOffset);
            mix(cmd.IdxOffset);
            mix(cmd.ElemCount);
            mix(reinterpret_cast<std::uintptr_t>(cmd.UserCallback));
        }
    }
    return h;
}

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

    std::unique_ptr<App> app = factory(context, [repaint] { repaint->request(); });
    app->fonts = fonts.get();

    std::vector<InputEvent> keyboard;
    bool want_frame = true;  // the first picture
    int extra_frames = FRAMES_AFTER_INPUT;
    bool force_present = true;
    // The 15 ms request while sending; max() when there is none.
    Clock::time_point deadline = Clock::time_point::max();
    std::optional<Clock::time_point> last_frame;
    Clock::duration picture_delay{};
    std::optional<std::uint64_t> last_hash;
    bool running = true;
    std::optional<DisplayError> failure;

    auto handle = [&](const SDL_Event& event) {
        if (event.type == repaint->event_type) {
            repaint->pending.store(false);
            want_frame = true;
            return;
        }
        ImGui_ImplSDL2_ProcessEvent(&event);
        if (event.type == SDL_QUIT) {
            running = false;
            return;
        }
        if (event.type == SDL_WINDOWEVENT && event.window.windowID == window_id) {
            switch (event.window.event) {
                case SDL_WINDOWEVENT_CLOSE:
                    running = false;
                    return;
                case SDL_WINDOWEVENT_EXPOSED:
                case SDL_WINDOWEVENT_SIZE_CHANGED:
                case SDL_WINDOWEVENT_RESTORED:
                    force_present = true;
                    break;
                default:
                    break;
            }
        }
        gather_keyboard(event, keyboard);
        if (is_input_event(event.type)) {
            want_frame = true;
            extra_frames = FRAMES_AFTER_INPUT;
        }
    };

    while (running) {
        // When is the next frame due? Never sooner than one refresh after the last.
        std::optional<Clock::time_point> due;
        if (want_frame || extra_frames > 0) {
            due = Clock::now();
        } else if (deadline != Clock::time_point::max()) {
            due = deadline;
        }
        if (due && last_frame) {
            due = std::max(*due, *last_frame + frame_interval);
        }

        SDL_Event event;
        const auto now = Clock::now();
        if (!due) {
            if (SDL_WaitEvent(&event) == 0) {
                failure = sdl_error("SDL event loop failed");
                break;
            }
            handle(event);
        } else if (*due > now) {
            // SDL_WaitEventTimeout returns early on any event: loop back and check the deadline.
            const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*due - now);
            if (SDL_WaitEventTimeout(&event, static_cast<int>(wait.count())) != 0) {
                handle(event);
            }
        }
        while (running && SDL_PollEvent(&event) != 0) {
            handle(event);
        }
        if (!running || !due || Clock::now() < *due) {
            continue;
        }

        // One frame.
        const auto frame_time = Clock::now();
        display->begin_frame();
        ImGui::NewFrame();
        const FrameRequest request = update(
            *app, FrameInput{std::move(keyboard), frame_time, picture_delay + frame_interval / 2});
        keyboard.clear();
        ImGui::Render();
        ImDrawData* draw_data = ImGui::GetDrawData();
        const std::uint64_t hash = hash_draw_data(*draw_data);
        const bool changed = !last_hash || hash != *last_hash;
        if (changed || force_present) {
            if (!display->present(draw_data, error)) {
                failure = error;
                break;
            }
            // The window shows the key as it will be heard when the picture appears: follow
            // how long pictures take, smoothed over a few frames.
            picture_delay += (Clock::now() - frame_time - picture_delay) / 4;
        }
        last_hash = hash;
        force_present = false;
        last_frame = frame_time;
        want_frame = false;
        if (extra_frames > 0) {
            --extra_frames;
        }
        // A picture that changed may still be moving (a level sliding, a window fitting its
        // contents): look again one refresh later, until two frames in a row agree.
        if (changed) {
            want_frame = true;
        }
        deadline =
            request.next_frame_in ? frame_time + *request.next_frame_in : Clock::time_point::max();
    }

    // Teardown order: no more repaint events once SDL goes; the App (and with it the sound
    // stream) before the display; the fonts and the ImGui context after the backends.
    repaint->close();
    app.reset();
    display.reset();
    fonts.reset();
    ImGui::DestroyContext(context);
    SDL_Quit();
    return failure;
}

}  // namespace clatterbox
