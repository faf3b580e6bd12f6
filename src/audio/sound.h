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

// Asks the window for a new frame soon. start_sound hands it to the thread that drives the sound
// (the audio callback or the silent clock), which calls it after a buffer or run while the Keyer
// is busy, and to the report of a lost device, which runs on the SDL thread that pushes that
// event; the window gives the same request to its listening thread (listen/listening.h) too. It
// must be safe to call from any thread and return promptly: the audio thread waits for it.
using RepaintRequest = std::function<void()>;

class SoundOutput;    // the running output stream; destroying it stops the sound
class HeardTimeline;  // keyer/heard_time.h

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
    // When the Keyer is heard, for the window and the keying thread (the silent clock's too,
    // which renders ahead by its latency); none when the window shows the Keyer as it is.
    std::shared_ptr<const HeardTimeline> heard;
};

struct SilentClockStart {
    KeyerHandle keyer;
    std::shared_ptr<const HeardTimeline> heard;
};

inline constexpr std::uint32_t SILENT_CLOCK_RATE = 8000;

// Configures the sound from the default output device's own default configuration and its
// buffering (audio/output_buffering.h), builds the output from that configuration with the one
// Keyer for its rate (the device opened paused), then starts it; or falls back to the silent
// clock. Window thread, once. Never fails.
SoundStart start_sound(RepaintRequest request_repaint);

// Creates the Keyer at SILENT_CLOCK_RATE and starts the detached clock thread that renders it in
// real time, SILENT_CLOCK_AHEAD ahead through the heard timeline it returns.
SilentClockStart start_silent_clock(RepaintRequest request_repaint);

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

// Whether the stream failed at run time (the device was lost). Any thread.
bool output_lost(const SoundOutput& output) noexcept;

// The reason the status gives once the stream has failed at run time.
inline constexpr const char* DEVICE_REMOVED_REASON = "device removed";

}  // namespace clatterbox
