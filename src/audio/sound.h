// Sound output: the audio stream on the default device or on one chosen by name, or the silent
// clock, and what the window shows about it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "audio/output_buffering.h"
#include "keyer/keyer.h"

namespace clatterbox {

// Asks the window for a new frame soon. start_sound hands it to the thread that drives the sound
// (the audio callback or the silent clock), which calls it after a buffer or run that marks a
// change the window shows, or in which the Keyer starts or stops being busy (RenderEnd), and to
// the report of a lost device, which runs on the SDL thread that pushes that event; the window
// gives the same request to its listening thread (listen/listening.h) too. It must be safe to
// call from any thread and return promptly: the audio thread waits for it.
using RepaintRequest = std::function<void()>;

class SoundOutput;        // the running output stream; destroying it stops the sound
class HeardTimeline;      // keyer/heard_time.h
class SilentClockThread;  // audio/silent_clock.h; destroying it stops the clock

inline constexpr std::uint32_t SILENT_CLOCK_RATE = 8000;

struct SoundPlaying {
    std::shared_ptr<SoundOutput> output;
    std::string device;
};

struct SoundSilent {
    std::string reason;
    // The clock that drives the Keyer meanwhile, when it can be stopped (a sound that may be
    // reopened on another output); none when it runs detached or the Keyer is a test's.
    std::shared_ptr<SilentClockThread> clock = nullptr;
};

struct SoundStatus {
    std::variant<SoundPlaying, SoundSilent> state;

    // "Sound: {device}" or "No sound ({reason})".
    std::string text() const;
};

struct SoundStart {
    KeyerHandle keyer;
    SoundStatus status;
    // When the Keyer is heard, for the window and the keying thread (the silent clock's too,
    // which renders ahead by its latency); none when the window shows the Keyer as it is.
    std::shared_ptr<const HeardTimeline> heard;
};

struct SilentClockStart {
    KeyerHandle keyer;
    std::shared_ptr<const HeardTimeline> heard;
};

// Configures the sound from the default output device's own default configuration and its
// buffering (audio/output_buffering.h), builds the output from that configuration with the one
// Keyer for its rate (the device opened paused), then starts it; or falls back to the silent
// clock. With `device`, the output of that name as list_outputs gives it, in its own
// configuration; a name that is not listed gives no sound with device_not_found_reason. Window
// thread, once. Never fails.
SoundStart start_sound(RepaintRequest request_repaint,
                       const std::optional<std::string>& device = std::nullopt);

// The one time the sound is reopened: the user chose another output. Stops `running`'s sound
// thread first (its stream closed, or its silent clock stopped and joined), so that only one
// thread ever renders the Keyer; `running` must hold the last handle to its output. Then opens
// `device` (none: the default output) in its own format and channels but at the Keyer's rate,
// which SDL converts to the device's: the Keyer's timing is counted in its own frames and stays
// exact, and the same samples are produced as before. The heard timeline follows the new
// output's latency (one is made when the old sound had none). When the output cannot be had, a
// silent clock drives the same Keyer at its rate and the status says why. Window thread. Never
// fails.
SoundStart reopen_sound(SoundStart running, RepaintRequest request_repaint,
                        const std::optional<std::string>& device);

// The outputs the system lists (SDL's names, which are unique: SDL numbers a repeated name), as
// --device, the setting and start_sound take them, in SDL's order; or, with no sound at all,
// none and the reason, as the status words it. Any thread but the audio thread.
struct OutputList {
    std::vector<std::string> names;
    std::string no_sound;  // empty when the system has sound
};
OutputList list_outputs();

// Where `name` is among `names`: exactly as listed (case and spaces count, as SDL opens it).
std::optional<std::size_t> find_output(std::span<const std::string> names, std::string_view name);

// The reason for no sound when the chosen output is not listed: "device not found: {name}".
std::string device_not_found_reason(std::string_view name);

// The Keyer's rate as the sound that drives it runs it: the stream's, or the silent clock's
// (SILENT_CLOCK_RATE when the status holds no clock of its own).
std::uint32_t keyer_rate(const SoundStatus& status) noexcept;

// Creates the Keyer at SILENT_CLOCK_RATE and starts the detached clock thread that renders it in
// real time, SILENT_CLOCK_AHEAD ahead through the heard timeline it returns.
SilentClockStart start_silent_clock(RepaintRequest request_repaint);

// The buffering the stream was opened with: SDL's callback length, and the periods queued as
// chosen for the audio thread's scheduling (audio/output_buffering.h). Any thread.
const OutputBuffering& buffering_of(const SoundOutput& output) noexcept;

// For a caller that must know whether the stream flows (the command-line sender): the number of
// device buffers the callback has filled so far. Any thread.
std::uint64_t buffers_played(const SoundOutput& output) noexcept;

// For a caller that closes the stream once its sending ends (the command-line sender): waits
// until the last frame rendered before the call has been heard: two more callbacks, then the
// rest of the time it spends ahead of the ear (the sound server's queue where it was told one,
// PULSE_LATENCY_MSEC, else the queued periods of audio/output_buffering.h) with 20 ms to spare. A
// device that stops calling back holds the caller a second at most before that rest. Any thread
// but the audio thread.
void wait_until_heard(const SoundOutput& output);

// Asks for the calling thread the priority SDL's audio thread asks for its own (real-time through
// RealtimeKit on Linux where it is granted, THREAD_PRIORITY_TIME_CRITICAL on Windows): for the
// keying's line thread, whose edges follow the tone. True when granted. Any thread.
bool raise_to_audio_priority() noexcept;

// Whether the stream failed at run time (the device was lost). Any thread.
bool output_lost(const SoundOutput& output) noexcept;

// The reason the status gives once the stream has failed at run time.
inline constexpr const char* DEVICE_REMOVED_REASON = "device removed";

}  // namespace clatterbox
