// The application object: the window's state between frames, and the frame update.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio/sound.h"
#include "keyer/heard_time.h"
#include "keyer/keyer.h"
#include "settings/settings.h"
#include "ui/live_group.h"

struct ImGuiContext;

namespace clatterbox {

using Clock = std::chrono::steady_clock;

inline constexpr std::chrono::milliseconds SENDING_REDRAW_DELAY{15};
inline constexpr std::chrono::seconds NOTICE_SECONDS{5};
// Page Up and Page Down change the character speed by this much, in wpm.
inline constexpr int SPEED_KEY_STEP = 2;
// The settings file is written at most once per this time (four times a second) while settings
// change, as a slider is dragged or a logger sends speed after speed; the last change is written
// this long after the write before it at the latest.
inline constexpr std::chrono::milliseconds SAVE_GAP{250};

struct Notice {
    std::string text;
    Clock::time_point at;
};

// Whether a notice set at `at` is still shown at `now`: fewer than 5 whole seconds elapsed (a
// notice from the future counts as just set). The frame update drops it once it is not.
bool notice_fresh(Clock::time_point at, Clock::time_point now);

// The swing of the two paddle levers, 0 (at rest) to 1 (swung in), with the key as the frame that
// set them saw it. Advanced once per frame by the frame update (ui/cards.h: advance_paddles).
struct PaddleLevels {
    float dit = 0;
    float dah = 0;
    bool dit_pressed = false;
    bool dah_pressed = false;
};

// One keyboard input event of a frame, in the order the events happened. Key presses include the
// system's automatic repeats; everything else (releases, other keys, the pointer) goes to ImGui
// only. Text typed with Ctrl, Alt or Super held never becomes one (window/keyboard.h).
struct InputEvent {
    // PasteFailed: the paste command found a text on the clipboard that could not be read.
    // SpeedUp, SpeedDown: Page Up, Page Down. Pause: the Pause key or Ctrl+P, as the Pause/Resume
    // button. Memory: F1 to F12, `memory` 0 to 11.
    enum class Kind {
        Text,
        Paste,
        Escape,
        Backspace,
        Enter,
        PasteFailed,
        SpeedUp,
        SpeedDown,
        Pause,
        Memory
    };
    Kind kind = Kind::Text;
    std::string text;  // Text and Paste only (UTF-8)
    // Paste only, instead of `text`: a clipboard text shared by the automatic repeats of one
    // press, so a backlog of repeats holds one copy of it, not one each.
    std::shared_ptr<const std::string> shared_text = nullptr;
    std::size_t memory = 0;  // Memory only

    const std::string& utf8() const { return shared_text ? *shared_text : text; }
};

// Characters of one frame's typing kept for queueing: twice what the buffer holds, so that even
// a frame whose text is half characters without a code fills it. What is typed beyond this is
// only counted, as not queued.
inline constexpr std::size_t TYPED_LIMIT = 2 * QUEUE_LIMIT;

// The largest clipboard text a paste reads, in bytes; a larger one is not read (PasteFailed).
inline constexpr std::size_t CLIPBOARD_LIMIT = 256u << 20;

// The notice for a paste whose clipboard text could not be read.
inline constexpr const char* CLIPBOARD_UNREADABLE = "The clipboard text could not be read";

// The frame's keyboard events in order, and the instant of a monotonic clock the frame runs at.
struct FrameInput {
    std::vector<InputEvent> events;
    Clock::time_point now{};
    // How far ahead of `now` this frame's picture is seen: the time the shell's recent pictures
    // took to reach the screen (a change of the key has a frame of its own at its instant).
    Clock::duration picture_delay{};
};

// What the frame asks of the window shell.
struct FrameRequest {
    std::optional<std::chrono::milliseconds> next_frame_in;  // none: no timed frame needed
    // When the key as heard changes next (the lamp, the lit element): a frame exactly then.
    std::optional<Clock::duration> key_change_in;
};

struct Fonts;     // ui/fonts.h
class Listening;  // listen/listening.h
class Keying;     // keying/keying.h

class App {
  public:
    // `fonts` may be null (headless runs): the panels then draw with the toolkit's default font.
    App(SoundStatus sound_status, KeyerHandle keyer, Settings settings,
        const Fonts* fonts = nullptr);
    ~App();

    // Hands `settings` and the file's weighting (a logger's, while listening) to the Keyer (one
    // lock hold).
    void apply_settings();
    // Once per frame after the controls, at the frame's instant `now`: changed `settings` go to
    // the Keyer at once; a change of them or of settings_file.on_air is written to the file at
    // most once per SAVE_GAP, the first at once. Returns how long after `now` a change held back
    // is due to be written (the frame update asks for a frame then), none when none is held.
    std::optional<Clock::duration> commit_settings(Clock::time_point now);
    // Writes a change held back by commit_settings, if any, now. The App does so as it goes, so
    // that every way the window closes normally (its close button, SIGTERM and SIGINT, which SDL
    // turns into a close request) saves the last change.
    void flush_settings();
    // The output chosen in the sound row (none: the default): the sound is reopened on it at
    // once (audio/sound.h reopen_sound, the one reopening), the status and the heard timeline
    // follow, and the setting is saved with the next commit. A name that is not there gives its
    // one line on stderr. Window thread.
    void choose_output(const std::optional<std::string>& device);

    SoundStatus sound_status;
    KeyerHandle keyer;
    // What reopening the sound hands its sound thread (make_app's; none in tests that build
    // their App themselves: the new sound then asks for no frames).
    RepaintRequest request_repaint;
    Settings settings;
    Settings applied_settings;  // as the Keyer has them
    Settings saved_settings;    // as last written (or to be written when the file could not be)
    std::optional<Clock::time_point> last_save;
    std::optional<Notice> notice;
    // A prosign group being typed ("<" and its letters, not queued yet).
    LiveGroup live_group;
    // The memory whose button the controls saw clicked in this frame (0 is F1).
    std::optional<std::size_t> clicked_memory;
    std::uint64_t tape_start = 0;
    std::uint64_t tape_len_seen = 0;
    PaddleLevels paddles;

    // Not persisted: fonts loaded by the window shell (null in headless runs: the default font).
    const Fonts* const fonts;
    // The frame's copy of the Keyer, kept between frames only to reuse its memory.
    KeyerView view;
    // When the Keyer is heard (none: shown as it is), and how long after this frame the key
    // heard next changes.
    std::shared_ptr<const HeardTimeline> heard;
    std::optional<Clock::duration> heard_change_in;

    // Not persisted: what keys the transmitter (the settings file's key port or rig), null without
    // one; and the Keyer's PTT lead and tail, none when nothing switches PTT. Declared before
    // `listening`, whose keying requests act on it, so that it goes after it.
    std::unique_ptr<Keying> keying;
    std::optional<PttTiming> ptt;

    // Not persisted: the logger's requests when the window listens (clatterbox --listen or the
    // settings file's "listen"); null when it does not.
    std::unique_ptr<Listening> listening;
    // The settings file as read at start: its "listen" and on-air keys are written back with the
    // six settings (`settings` above; this copy's six are not used), so that a slider's save
    // keeps them; its on_air is the run's, which a save writes when it has changed.
    SettingsFile settings_file;
    OnAirSettings saved_on_air;
    // The outputs as listed when the output box last opened, and whether it is open.
    std::vector<std::string> output_names;
    bool output_box_open = false;
};

// The one line on stderr for a chosen output that is not there:
// "clatterbox: sound: device not found: {name}"; none when `status` says otherwise.
std::optional<std::string> missing_output_line(const SoundStatus& status,
                                               const std::optional<std::string>& device);

// Starts the keying when `on_air` names a key port or a rig: the Keyer's PTT lead and tail, and
// the line thread following `app.heard`. make_app does this once the App has its repaint request.
void start_app_keying(App& app, const OnAirSettings& on_air);

// Window thread, once, when the display runs and `context` is current: dark theme, sound, and
// `file` (the settings file as the program read it at start). `request_repaint` comes from the
// window shell; the sound's threads call it (SDL's audio thread after a buffer that marks a
// change, or the silent clock's thread), so it must be callable from any thread. `fonts` are the
// shell's, baked into the context's atlas, and must outlive the App. Never fails.
std::unique_ptr<App> make_app(ImGuiContext* context, RepaintRequest request_repaint,
                              const Fonts* fonts, const SettingsFile& file);

// make_app's steps after the theme and the sound: build the App from `file`, apply its settings.
// Tests build their App with a Keyer of their own through it.
std::unique_ptr<App> make_app_with_sound(SoundStart sound, const SettingsFile& file,
                                         const Fonts* fonts = nullptr);

// The dark style with the two replaced colours, installed into the current ImGui context.
void select_dark_theme();

// One frame: keyboard input, the notice's expiry, the Keyer copy, the paddle levels, the three
// panels, the settings commit.
FrameRequest update(App& app, const FrameInput& input);

}  // namespace clatterbox
