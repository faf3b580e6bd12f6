// The audio callback's body without SDL: every device sample written from the sequencer, the
// scratch buffer following the device buffer's length, and the rule for repaint requests.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "keyer/heard_time.h"

#include "audio/converters.h"
#include "audio/stream_callback.h"
#include "keyer/keyer.h"

namespace clatterbox {
namespace {

constexpr std::uint32_t RATE = 8000;
// "E" at 20 wpm and 8000 frames per second: a 480-frame dot and a 1440-frame letter gap (frames 0
// to 1919); in frame 1920 it goes onto the tape and the Keyer turns idle.
constexpr std::size_t E_FRAMES = 1920;

// A stream at RATE with `channels`, whose repaint requests are counted.
template <class Sample>
struct Stream {
    explicit Stream(Sample (*convert)(float) noexcept, std::uint16_t channels) {
        state.keyer = KeyerHandle::make(RATE);
        state.convert = convert;
        state.channels = channels;
        state.request_repaint = std::make_shared<const RepaintRequest>([this] { ++repaints; });
    }
    void queue(std::u32string_view text) {
        state.keyer.with_lock([&](Keyer& k) noexcept {
            k.enqueue(std::span<const char32_t>(text.data(), text.size()));
        });
    }
    // One callback for a device buffer of `n` samples; returns whether it asked for a repaint.
    bool callback(std::size_t n) {
        device.assign(n, Sample{});
        const int before = repaints;
        run_stream_callback(state, std::span<Sample>(device));
        return repaints > before;
    }
    StreamCallbackState<Sample> state;
    std::vector<Sample> device;
    int repaints = 0;
};

TEST(StreamCallback, WritesEveryDeviceSampleFromTheSequencer) {
    // A reference Keyer fed the same buffers shows what the device must receive.
    Stream<std::int16_t> stream(&convert_i16, 2);
    KeyerHandle reference = KeyerHandle::make(RATE);
    const char32_t e[] = {U'E'};
    stream.queue(U"E");
    reference.with_lock([&](Keyer& k) noexcept { k.enqueue(e); });

    std::size_t heard = 0;
    for (std::size_t n : {512u, 2u, 1000u, 0u, 64u, 512u}) {
        stream.callback(n);
        ASSERT_EQ(stream.device.size(), n);
        std::vector<float> want(n);
        reference.with_lock([&](Keyer& k) noexcept { k.render(want, 2); });
        for (std::size_t i = 0; i < n; ++i) {
            ASSERT_EQ(stream.device[i], convert_i16(want[i])) << "sample " << i << " of " << n;
            heard += stream.device[i] != 0;
        }
    }
    EXPECT_GT(heard, 0u) << "the dot of E was never heard";
}

TEST(StreamCallback, ScratchFollowsTheBufferLengthBothWaysKeepingItsCapacity) {
    Stream<float> stream(&convert_f32, 2);
    stream.callback(1024);
    EXPECT_EQ(stream.state.scratch.size(), 1024u);
    const float* storage = stream.state.scratch.data();
    const std::size_t capacity = stream.state.scratch.capacity();
    for (std::size_t n : {256u, 1024u, 7u, 0u, 1000u}) {
        stream.callback(n);
        EXPECT_EQ(stream.state.scratch.size(), n);
        // No reallocation for buffers up to the largest seen.
        EXPECT_EQ(stream.state.scratch.capacity(), capacity);
        EXPECT_EQ(stream.state.scratch.data(), storage);
    }
    stream.callback(2048);
    EXPECT_EQ(stream.state.scratch.size(), 2048u);
}

TEST(StreamCallback, RepaintWhileSendingThroughTheLastBufferThenNone) {
    // Buffers of changing length in mono; "E" ends inside the fourth buffer.
    Stream<std::uint16_t> stream(&convert_u16, 1);
    EXPECT_FALSE(stream.callback(256)) << "idle from the start: nothing to draw";
    stream.queue(U"E");
    struct Row {
        std::size_t n;
        bool repaint;
    };
    const Row rows[] = {
        {700, true},   // frames 0..699: the dot and the start of the gap
        {100, true},   // the gap
        {800, true},   // up to frame 1599
        {512, true},   // the buffer in which the letter gap ends (frame 1920): idle at its end,
                       // but the window must still see E reach the tape
        {333, false},  // idle ever after: no requests
        {512, false},
        {0, false},
    };
    std::size_t frames = 0;
    for (const Row& r : rows) {
        EXPECT_EQ(stream.callback(r.n), r.repaint) << "buffer ending at frame " << frames + r.n;
        frames += r.n;
        if (frames > E_FRAMES) {
            EXPECT_EQ(stream.state.keyer.with_lock([](Keyer& k) noexcept { return k.tape_size(); }),
                      1u);
        }
    }
}

TEST(StreamCallback, BufferEndingExactlyAtTheLastFrameAsksOnceMore) {
    Stream<float> stream(&convert_f32, 1);
    stream.queue(U"E");
    EXPECT_TRUE(stream.callback(E_FRAMES - 1));  // one frame of the gap left: busy
    // Frame 1920, the second of this buffer, puts E on the tape: idle at the end of the buffer,
    // yet it asks, because the Keyer was busy after the previous one.
    EXPECT_TRUE(stream.callback(4));
    EXPECT_FALSE(stream.callback(4));
}

TEST(StreamCallback, WithAHeardTimelineAsksOnlyWhenABufferMarksAChange) {
    // The window learns from the frame after such a buffer when the change is heard; the buffers
    // between changes give it nothing new. "E": the key goes down at frame 0 and up at 480, and
    // E reaches the tape at 1920.
    Stream<float> stream(&convert_f32, 1);
    stream.state.heard = std::make_shared<HeardTimeline>(RATE, 0.05);
    stream.callback(256);  // marks where the stream starts: idle
    EXPECT_FALSE(stream.callback(256)) << "idle: nothing to draw";
    stream.queue(U"E");
    std::vector<std::size_t> asked;
    for (std::size_t start = 0; start < 2400; start += 100) {
        if (stream.callback(100)) {
            asked.push_back(start);
        }
    }
    EXPECT_EQ(asked, (std::vector<std::size_t>{0, 400, 1900}));
}

}  // namespace
}  // namespace clatterbox
