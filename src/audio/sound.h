// Sound output: the audio stream on the default device, or the silent clock, and what the window
// shows about it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <variant>

#include "keyer/keyer.h"

namespace clatterbox {

// Asks the window for a new frame soon. Called from the audio or silent clock thread, never from
// the window thread; it must be safe to call from any thread.
using RepaintRequest = std::function<void()>;

class SoundOutput;    // the running output stream; destroying it stops the sound
class HeardTimeline;  // audio/heard_time.h

struct SoundPlaying {
    std::shared_ptr<SoundOutput> output;
    std::string device;
};

struct SoundSilent {
    std::string reason;
};

struct SoundStatus {
    std::variant<SoundPlaying, SoundSilent> state;

    // "Sound: {device}" or "No sound ({reason})".
    std::string text() const;
};

struct SoundStart {
    KeyerHandle keyer;
    SoundStatus status;
    // When the Keyer is heard, for the window; none when the window shows the Keyer as it is.
    std::shared_ptr<const HeardTimeline> heard;
};

inline constexpr std::uint32_t SILENT_CLOCK_RATE = 8000;

// Opens the default output device in its own default configuration and creates the one Keyer for
// its rate, or falls back to the silent clock. Window thread, once. Never fails.
SoundStart start_sound(RepaintRequest request_repaint);

// Creates the Keyer at SILENT_CLOCK_RATE and starts the detached clock thread that renders it in
// real time.
KeyerHandle start_silent_clock(RepaintRequest request_repaint);

// For a caller that must know when what was rendered has been heard (the command-line sender):
// the number of device buffers the callback has filled so far, and one buffer's length in
// seconds. Any thread.
std::uint64_t buffers_played(const SoundOutput& output) noexcept;
double buffer_seconds(const SoundOutput& output) noexcept;

// Whether the stream failed at run time (the device was lost). Any thread.
bool output_lost(const SoundOutput& output) noexcept;

// The reason the status gives once the stream has failed at run time.
inline constexpr const char* DEVICE_REMOVED_REASON = "device removed";

}  // namespace clatterbox
