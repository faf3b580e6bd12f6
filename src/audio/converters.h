// The device-side half of the sound stream without SDL: the four sample converters, the naming of
// device formats, the device buffer size, and the audio callback's state and body.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "audio/heard_time.h"
#include "audio/sound.h"
#include "keyer/keyer.h"

namespace clatterbox {

// One sequencer sample (nominally -1..1) to one device sample. Plain, allocation-free, any thread.
float convert_f32(float x) noexcept;         // unchanged, no clipping
std::int16_t convert_i16(float x) noexcept;  // x * 32767 (float), clamped, truncated; NaN -> 0
std::int32_t convert_i32(
    float x) noexcept;  // x * 2147483647 (double), clamped, truncated; NaN -> 0
std::uint16_t convert_u16(float x) noexcept;  // (x + 1) * 0.5 * 65535 (float), clamped; NaN -> 0

// The formats the stream can play; everything else is Unsupported.
enum class SampleFormat { F32, I16, I32, U16, Unsupported };

// A device format as SDL describes it (an SDL_AudioFormat: bit size, float, signed and big-endian
// flags), with the name the sound status uses. Native-endian formats are "F32", "I16", "I32",
// "U16", "U8", "I8", "I24" and so on; formats of the other byte order carry a suffix, "BE" on a
// little-endian machine ("I16BE") and "LE" on a big-endian one. Only the native F32, I16, I32 and
// U16 are supported; 8-bit formats have no byte order and never carry a suffix. SDL's format 0,
// which its backends report for 24-bit devices, is named "I24"; any other value without a sample
// size is "unknown to SDL, 0x{hex}".
struct DeviceFormat {
    SampleFormat format = SampleFormat::Unsupported;
    std::string name;
};
DeviceFormat describe_sdl_format(std::uint16_t sdl_format);

// "unsupported sample format {name}"
std::string unsupported_format_reason(const std::string& name);

// Frames per device buffer: the power of two nearest to 10 ms of frames at `rate` (512 at 44100
// and 48000 Hz), at least 16 and at most 32768 (SDL's limit). A tie takes the larger.
std::uint16_t device_buffer_frames(std::uint32_t rate) noexcept;

// Owned by the audio callback alone (one per stream); needs no lock.
template <class Sample>
struct StreamCallbackState {
    std::vector<float> scratch;  // keeps its capacity between callbacks
    KeyerHandle keyer;
    Sample (*convert)(float) noexcept = nullptr;
    std::shared_ptr<const RepaintRequest> request_repaint;
    std::uint16_t channels = 1;
    bool was_busy = false;
    // Guarded by the Keyer's lock; none renders without marking what the window should show.
    std::shared_ptr<HeardTimeline> heard;
};

// The audio callback's body, once per device buffer, on the audio thread. One lock hold for
// render and is_busy; resizing, converting and the repaint request happen outside it. It
// allocates only while `scratch` is shorter than the buffer, prints nothing and never waits
// except for the Keyer's lock.
template <class Sample>
void run_stream_callback(StreamCallbackState<Sample>& state, std::span<Sample> device) {
    const std::size_t n = device.size();
    state.scratch.resize(n);  // grows with zeros or shortens; the capacity stays
    std::span<float> scratch(state.scratch);
    const auto now = HeardTimeline::Clock::now();
    const bool busy = state.keyer.with_lock([&](Keyer& keyer) noexcept {
        if (state.heard) {
            state.heard->render(keyer, scratch, state.channels, now);
        } else {
            keyer.render(scratch, state.channels);
        }
        return keyer.is_busy();
    });
    for (std::size_t i = 0; i < n; ++i) {
        device[i] = state.convert(scratch[i]);
    }
    if ((busy || state.was_busy) && state.request_repaint && *state.request_repaint) {
        (*state.request_repaint)();
    }
    state.was_busy = busy;
}

}  // namespace clatterbox
