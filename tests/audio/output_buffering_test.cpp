// The output buffering: the device buffer asked of SDL at each rate, and the queue ahead of the
// ear that follows from it (the sound server's target length and the latency the window waits).
#include "audio/output_buffering.h"

#include <gtest/gtest.h>

namespace clatterbox {
namespace {

TEST(DeviceBuffer, PowerOfTwoNearestTenMilliseconds) {
    struct Row {
        std::uint32_t rate;
        std::uint16_t frames;
    };
    const Row rows[] = {
        {48000, 512},  // 480 frames: 512 is nearer than 256
        {44100, 512},  // 441
        {96000, 1024},
        {8000, 64},          // 80
        {22050, 256},        // 220.5
        {192000, 2048},      // 1920
        {38400, 512},        // 384 is half way between 256 and 512: the larger
        {1, 16},             // the smallest buffer
        {100000000, 32768},  // SDL's largest
    };
    for (const Row& r : rows) {
        EXPECT_EQ(device_buffer_frames(r.rate), r.frames) << r.rate << " Hz";
    }
}

TEST(OutputBuffering, SixBuffersQueuedNeverRoundedShorter) {
    struct Row {
        std::uint32_t rate;
        std::uint64_t server_ms;  // PULSE_LATENCY_MSEC
        double seconds;           // six buffers' time
    };
    const Row rows[] = {
        {48000, 64, 0.064},           // 3072 frames: whole milliseconds
        {44100, 70, 3072.0 / 44100},  // 69.66 ms rounded up, never below six buffers
        {96000, 64, 0.064},           // 1024-frame buffers
        {22050, 70, 1536.0 / 22050},  // 256-frame buffers, 69.66 ms
        {8000, 48, 0.048},            // 64-frame buffers
    };
    for (const Row& r : rows) {
        const OutputBuffering b = output_buffering(r.rate);
        EXPECT_EQ(b.rate, r.rate);
        EXPECT_EQ(b.buffer_frames, device_buffer_frames(r.rate)) << r.rate << " Hz";
        EXPECT_EQ(b.queued_periods, 6u) << r.rate << " Hz";
        EXPECT_EQ(b.server_queue_ms(), r.server_ms) << r.rate << " Hz";
        EXPECT_DOUBLE_EQ(b.queued_seconds(), r.seconds) << r.rate << " Hz";
    }
}

TEST(OutputBuffering, PulseAudioMixesAfterItsQueuesShareAndOneBuffer) {
    struct Row {
        double target;  // PULSE_LATENCY_MSEC, in seconds
        double queued;  // the stream's share, as the null sink's server reported it
    };
    const Row rows[] = {
        {0.032, 0.024},  // minimum request 8 ms, the sink 8 ms
        {0.064, 0.048},  // 16 and 16: what this program asks for at 48 kHz
        {0.100, 0.070},  // the minimum request at its 20 ms, the sink 30 ms
        {0.030, 0.0225}, {0.001, 0.00075}, {0.0, 0.0},
    };
    for (const Row& r : rows) {
        EXPECT_NEAR(pulse_mixed_seconds(r.target, 512, 48000), r.queued + 512.0 / 48000, 1e-12)
            << r.target << " s";
    }
    EXPECT_EQ(pulse_mixed_seconds(0.064, 512, 0), 0.0);
}

}  // namespace
}  // namespace clatterbox
