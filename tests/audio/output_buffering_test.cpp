// The output buffering: the device buffer asked of SDL at each rate, and the queue ahead of the
// ear that follows from it (the sound server's target length and the latency the window waits).
#include "audio/output_buffering.h"

#include <gtest/gtest.h>

namespace clatterbox {
namespace {

TEST(DeviceBuffer, PowerOfTwoNearestTheTimeAsked) {
    struct Row {
        std::uint32_t rate;
        double seconds;
        std::uint16_t frames;
    };
    const Row rows[] = {
        {48000, 0.010, 512},  // 480 frames: 512 is nearer than 256
        {44100, 0.010, 512},  // 441
        {96000, 0.010, 1024},
        {8000, 0.010, 64},          // 80
        {22050, 0.010, 256},        // 220.5
        {192000, 0.010, 2048},      // 1920
        {38400, 0.010, 512},        // 384 is half way between 256 and 512: the larger
        {1, 0.010, 16},             // the smallest buffer
        {100000000, 0.010, 32768},  // SDL's largest
        {48000, 0.005, 256},        // 240
        {44100, 0.005, 256},        // 220.5: 256 is nearer than 128
        {8000, 0.005, 32},          // 40
    };
    for (const Row& r : rows) {
        EXPECT_EQ(device_buffer_frames(r.rate, r.seconds), r.frames)
            << r.rate << " Hz, " << r.seconds << " s";
    }
}

TEST(OutputBuffering, QueuedBuffersFollowTheSchedulingNeverRoundedShorter) {
    struct Row {
        std::uint32_t rate;
        AudioScheduling scheduling;
        std::uint16_t frames;
        std::uint32_t periods;
        std::uint64_t server_ms;  // PULSE_LATENCY_MSEC
        double seconds;           // the queued buffers' time
    };
    constexpr AudioScheduling ORDINARY = AudioScheduling::ordinary;
    constexpr AudioScheduling REALTIME = AudioScheduling::realtime;
#ifdef _WIN32
    // The same six WASAPI periods whatever the probe said: under Wine the priority granted may
    // not be applied.
    const Row rows[] = {
        {48000, ORDINARY, 512, 6, 64, 0.064},
        {48000, REALTIME, 512, 6, 64, 0.064},
        {44100, REALTIME, 512, 6, 70, 3072.0 / 44100},
    };
#else
    const Row rows[] = {
        {48000, ORDINARY, 512, 6, 64, 0.064},           // 3072 frames: whole milliseconds
        {44100, ORDINARY, 512, 6, 70, 3072.0 / 44100},  // 69.66 ms rounded up
        {96000, ORDINARY, 1024, 6, 64, 0.064},
        {22050, ORDINARY, 256, 6, 70, 1536.0 / 22050},  // 69.66 ms
        {8000, ORDINARY, 64, 6, 48, 0.048},
        {48000, REALTIME, 256, 4, 22, 1024.0 / 48000},  // 21.33 ms rounded up
        {44100, REALTIME, 256, 4, 24, 1024.0 / 44100},  // 23.22 ms
        {96000, REALTIME, 512, 4, 22, 2048.0 / 96000},
        {8000, REALTIME, 32, 4, 16, 0.016},
    };
#endif
    for (const Row& r : rows) {
        const OutputBuffering b = output_buffering(r.rate, r.scheduling);
        const char* how = r.scheduling == REALTIME ? "real time" : "ordinary";
        EXPECT_EQ(b.rate, r.rate);
        EXPECT_EQ(b.buffer_frames, r.frames) << r.rate << " Hz, " << how;
        EXPECT_EQ(b.queued_periods, r.periods) << r.rate << " Hz, " << how;
        EXPECT_EQ(b.server_queue_ms(), r.server_ms) << r.rate << " Hz, " << how;
        EXPECT_DOUBLE_EQ(b.queued_seconds(), r.seconds) << r.rate << " Hz, " << how;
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
