// How far ahead of the ear the sound is rendered: the one place that sets the output buffering of
// each platform (the device buffer and how many device periods stay queued). The sound output asks
// SDL for it, and the window's and the sender's waits follow from it. More buffering rides out
// longer stalls of a busy machine; every frame of it is also time between a key pressed (or the
// window showing an element) and the tone being heard.
#pragma once

#include <cstdint>

namespace clatterbox {

// How SDL's audio thread will run, known before the stream opens: a probe thread asks for the
// same priority first (sound.cpp), as the stream's own buffering cannot change once it is open.
enum class AudioScheduling {
    ordinary,  // a nice level at most: it may wake late behind busy threads
    realtime,  // real-time scheduling, granted (root or an rtprio limit, or RealtimeKit)
};

// Frames per device buffer, the callback's length asked of SDL: the power of two nearest to
// `seconds` of frames at `rate`, at least 16 and at most 32768 (SDL's limit). A tie takes the
// larger.
std::uint16_t device_buffer_frames(std::uint32_t rate, double seconds) noexcept;

// The device buffer's time for ordinary scheduling: 512 frames at 44100 and 48000 Hz.
inline constexpr double BUFFER_SECONDS = 0.010;

// Linux, through PulseAudio or PipeWire's PulseAudio server: the device buffers (callbacks) the
// server keeps queued; the stream's target length is this many buffers (libpulse's
// PULSE_LATENCY_MSEC). Measured with both cores busy and two busy loops: one buffer broke elements
// in most runs; six (64 ms at 48 kHz) broke none when the audio thread had real-time priority.
// Without it this is what rides out the late wake-ups.
inline constexpr std::uint32_t PULSE_QUEUED_BUFFERS = 6;

// The same where the audio thread runs in real time: it wakes on time whatever else keeps the
// cores busy, so the queue need only ride out the sound server's own wake-ups. Shorter buffers
// (256 frames at 44100 and 48000 Hz) and fewer of them: a key press is heard sooner by what is no
// longer queued ahead of it. Measured in the soak (both cores busy, the server in real time),
// PulseAudio and PipeWire's server alike: four buffers (21 ms) and three (16 ms) broke nothing;
// with four a key press is heard 11.4 and 21.8 ms after it, with three 7.5 and 19 ms (PipeWire
// runs its graph in cycles of its own, which the soak's recorder sets). Four, since the window
// shows each key change as it will be heard and must learn of it a picture's time before: with
// three its lamp came 5-10 ms after the tone (median) under llvmpipe, with four 0.5 ms.
inline constexpr double REALTIME_BUFFER_SECONDS = 0.005;
inline constexpr std::uint32_t PULSE_QUEUED_BUFFERS_REALTIME = 4;

// Windows (WASAPI shared mode): the engine's buffer is this many of its periods (10 ms each),
// kept full. SDL 2.26 keeps only two periods queued, so a wake-up of its thread one period late
// breaks the sound; the Windows build's SDL takes the longer queue from the hint
// SDL_WASAPI_QUEUED_PERIODS (scripts/windows/sdl-wasapi-queue.patch). Measured under Wine with
// both cores busy and no thread priority: two periods broke elements, four and six broke none
// through Wine's ALSA driver. Six, as on Linux: 60 ms ahead of the ear. Whatever the scheduling:
// Windows grants the time-critical priority SDL asks for, so the probe always succeeds there,
// while under Wine the host may not apply it, and what moves the sound on from the engine's
// buffer (Wine's own threads) runs without it.
inline constexpr std::uint32_t WASAPI_QUEUED_PERIODS = 6;

// The buffering of one stream.
struct OutputBuffering {
    std::uint32_t rate = 0;
    std::uint16_t buffer_frames = 0;  // frames per callback
    // Device periods kept queued between the callback and the ear. On Linux a period is one
    // callback's buffer. On Windows it is a WASAPI period, into which SDL cuts the callbacks'
    // buffers, holding back less than one period while it does: 480 frames at 48 kHz against the
    // callback's 512, so six periods and what SDL holds back come to about six callbacks' time.
    std::uint32_t queued_periods = 0;

    // The queue's length taken as `queued_periods` callback buffers: the time from the end of a
    // callback to when its last frame is heard where no sound server was told a length. That is
    // so on Windows; SDL's other Linux drivers (ALSA and the rest) keep a length of their own,
    // for which this is only an assumption. 0 without a rate.
    double queued_seconds() const noexcept {
        return rate == 0 ? 0.0 : static_cast<double>(queued_periods) * buffer_frames / rate;
    }

    // The sound server's target length for PULSE_LATENCY_MSEC: `queued_periods` callback buffers
    // in whole milliseconds, rounded up (64 at 48 kHz, 70 at 44.1 kHz). 0 without a rate.
    std::uint64_t server_queue_ms() const noexcept {
        return rate == 0 ? 0
                         : (std::uint64_t{queued_periods} * buffer_frames * 1000 + rate - 1) / rate;
    }
};

// PulseAudio, told a stream's target length (PULSE_LATENCY_MSEC, which also has the server adjust
// the latency), splits it: the minimum request is a quarter of it but at most 20 ms, the sink's
// own buffer gets half of what lies beyond two minimum requests, and the stream's queue keeps the
// rest (measured with the null sink: 24, 48 and 70 ms queued for 32, 64 and 100 ms). A frame
// leaves that queue, mixed into the sink, which is when the sink's monitor has it, a queue's
// length after it was written; and SDL writes a callback's buffer only once it has waited for
// room after the callback, a buffer's time later. So this is the time from the end of a callback
// to when its last frame is mixed: the queue's share of `target_seconds` plus one buffer of
// `buffer_frames` at `rate`. A sound card then plays it up to the sink's share later. 0 without a
// rate.
double pulse_mixed_seconds(double target_seconds, std::uint16_t buffer_frames,
                           std::uint32_t rate) noexcept;

// What the sound output asks for at `rate` on the platform this was built for, with its audio
// thread scheduled as `scheduling`.
inline OutputBuffering output_buffering(std::uint32_t rate, AudioScheduling scheduling) noexcept {
#ifdef _WIN32
    (void)scheduling;
    return OutputBuffering{rate, device_buffer_frames(rate, BUFFER_SECONDS), WASAPI_QUEUED_PERIODS};
#else
    if (scheduling == AudioScheduling::realtime) {
        return OutputBuffering{rate, device_buffer_frames(rate, REALTIME_BUFFER_SECONDS),
                               PULSE_QUEUED_BUFFERS_REALTIME};
    }
    return OutputBuffering{rate, device_buffer_frames(rate, BUFFER_SECONDS), PULSE_QUEUED_BUFFERS};
#endif
}

}  // namespace clatterbox
