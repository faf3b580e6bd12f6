// How far ahead of the ear the sound is rendered: the one place that sets the output buffering of
// each platform. More buffering rides out longer stalls of a busy machine; every frame of it is
// also time between a key pressed (or the window showing an element) and the tone being heard.
#pragma once

#include <cstdint>

#include "audio/converters.h"

namespace clatterbox {

// Device buffers (callbacks) the sound server keeps queued on Linux, through PulseAudio or
// PipeWire's PulseAudio server: the stream's target length is this many device buffers (libpulse's
// PULSE_LATENCY_MSEC). Measured with both cores busy and two busy loops: one buffer broke elements
// in most runs; six (64 ms at 48 kHz) broke none when the audio thread had real-time priority.
inline constexpr std::uint32_t PULSE_QUEUED_BUFFERS = 6;

// Windows (WASAPI shared mode): the engine's buffer is this many of its periods (10 ms each),
// kept full. SDL 2.26 keeps only two periods queued, so a wake-up of its thread one period late
// breaks the sound; the Windows build's SDL takes the longer queue from the hint
// SDL_WASAPI_QUEUED_PERIODS (scripts/windows/sdl-wasapi-queue.patch). Measured under Wine with
// both cores busy and no thread priority: two periods broke elements, four and six broke none
// through Wine's ALSA driver. Six, as on Linux: 60 ms ahead of the ear.
inline constexpr std::uint32_t WASAPI_QUEUED_BUFFERS = 6;

// Device buffers queued ahead of the ear on the platform this was built for.
constexpr std::uint32_t queued_buffers() noexcept {
#ifdef _WIN32
    return WASAPI_QUEUED_BUFFERS;
#else
    return PULSE_QUEUED_BUFFERS;
#endif
}

// One device period at `rate`: the callback's buffer on Linux (device_buffer_frames, 512 at
// 48 kHz); on Windows the WASAPI period, 10 ms (480 at 48 kHz).
inline std::uint32_t device_period_frames(std::uint32_t rate) noexcept {
#ifdef _WIN32
    return (rate + 99) / 100;
#else
    return device_buffer_frames(rate);
#endif
}

// Frames queued between the Keyer's rendering and the ear at `rate`: the output latency this
// program configures (the sink's own small latency is inside it). 3072 frames (64 ms) at 48 kHz on
// Linux, 2880 (60 ms) on Windows.
inline std::uint32_t frames_ahead_of_ear(std::uint32_t rate) noexcept {
    return queued_buffers() * device_period_frames(rate);
}

}  // namespace clatterbox
