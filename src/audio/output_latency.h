// How far ahead of the ear the sound is rendered: the one place that sets the output buffering of
// each platform. More buffering rides out longer stalls of a busy machine; every frame of it is
// also time between a key pressed (or the window showing an element) and the tone being heard.
#pragma once

#include <cstdint>

namespace clatterbox {

// Device buffers (callbacks) the sound server keeps queued on Linux, through PulseAudio or
// PipeWire's PulseAudio server: the stream's target length is this many device buffers (libpulse's
// PULSE_LATENCY_MSEC). Measured with both cores busy and two busy loops: one buffer broke elements
// in most runs; six (64 ms at 48 kHz) broke none when the audio thread had real-time priority.
inline constexpr std::uint32_t PULSE_QUEUED_BUFFERS = 6;

// Windows (WASAPI shared mode, as SDL opens it): the audio engine's buffer is three of its
// periods and SDL calls back once a period, so the engine holds at most three device buffers.
inline constexpr std::uint32_t WASAPI_QUEUED_BUFFERS = 3;

// Device buffers queued ahead of the ear on the platform this was built for.
constexpr std::uint32_t queued_buffers() noexcept {
#ifdef _WIN32
    return WASAPI_QUEUED_BUFFERS;
#else
    return PULSE_QUEUED_BUFFERS;
#endif
}

// Frames between the Keyer's rendering and the ear, for device buffers of `buffer_frames`: the
// queue above (the sink's own small latency is inside it).
constexpr std::uint32_t frames_ahead_of_ear(std::uint32_t buffer_frames) noexcept {
    return queued_buffers() * buffer_frames;
}

}  // namespace clatterbox
