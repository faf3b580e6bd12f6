// The silent clock's catch-up passes, driven with made-up elapsed times instead of sleeping, and
// the same keying from it as from the audio callback, with which it shares its render.
#include "audio/silent_clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "audio/converters.h"
#include "audio/stream_callback.h"
#include "keyer/heard_time.h"
#include "keyer/keyer_probe.h"

namespace clatterbox {
namespace {

const double AHEAD_SECONDS = std::chrono::duration<double>(SILENT_CLOCK_AHEAD).count();

TEST(SilentClock, TargetIsElapsedTimesRateTruncated) {
    struct Row {
        double seconds;
        std::uint64_t frames;
    };
    const Row rows[] = {
        {0.0, 0},
        {0.005, 40},
        {1.0, 8000},
        {0.0001249, 0},  // 0.9992 frames truncate to 0
        {-1.0, 0},       // a clock that went backwards counts as 0
        {std::nan(""), 0},
        {1e300, std::numeric_limits<std::uint64_t>::max()},  // saturates
        {std::numeric_limits<double>::infinity(), std::numeric_limits<std::uint64_t>::max()},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(silent_clock_target(r.seconds), r.frames) << r.seconds << " s";
    }
}

TEST(SilentClock, PassOneSecondLateRunsFifteenOf512AndOneOf320) {
    std::uint64_t run = 0;
    std::vector<std::size_t> runs;
    auto record = [&](std::size_t n) {
        runs.push_back(n);
        return false;
    };
    // Times in seconds that are exact in binary, so the frame counts are exact too.
    silent_clock_catch_up(run, silent_clock_target(0.25), record);  // 2000 frames
    ASSERT_EQ(runs.size(), 4u);
    runs.clear();
    // The next pass begins 1 s after the previous one caught up.
    silent_clock_catch_up(run, silent_clock_target(1.25), record);
    std::vector<std::size_t> want(15, 512);
    want.push_back(320);
    EXPECT_EQ(runs, want);
    EXPECT_EQ(run, 10000u);
    runs.clear();
    // And continues normally: 1/128 s later, 62.5 frames are due, 62 are run.
    silent_clock_catch_up(run, silent_clock_target(1.25 + 1.0 / 128), record);
    EXPECT_EQ(runs, std::vector<std::size_t>{62});
    runs.clear();
    // A pass with nothing due runs nothing.
    EXPECT_FALSE(silent_clock_catch_up(run, silent_clock_target(1.25 + 1.0 / 128), record));
    EXPECT_TRUE(runs.empty());
}

TEST(SilentClock, BusyIfAnyRunEndedBusy) {
    std::uint64_t run = 0;
    int calls = 0;
    // Busy at the end of the first run only (the character ended inside the pass).
    EXPECT_TRUE(silent_clock_catch_up(run, 2000, [&](std::size_t) { return ++calls == 1; }));
    EXPECT_EQ(calls, 4);
}

struct ClockFixture : ::testing::Test {
    KeyerHandle keyer = KeyerHandle::make(SILENT_CLOCK_RATE);
    int repaints = 0;
    SilentClock clock{keyer, std::make_shared<const RepaintRequest>([this] { ++repaints; })};

    std::size_t tape() const {
        return keyer.with_lock([](Keyer& k) noexcept { return k.tape_size(); });
    }
};

TEST_F(ClockFixture, IdleClockNeverAsksForARepaint) {
    for (double t = 0.005; t < 2.0; t += 0.005) {
        clock.pass(t);
    }
    clock.pass(10.0);
    EXPECT_EQ(repaints, 0);
    EXPECT_EQ(clock.samples_run(), 80000u);
}

TEST_F(ClockFixture, SendsInRealTimeAndStopsAskingOnceIdle) {
    const char32_t e[] = {U'E'};
    keyer.with_lock([&](Keyer& k) noexcept { k.enqueue(e); });
    clock.pass(0.005);
    EXPECT_EQ(repaints, 1);
    clock.pass(0.125);  // frame 1000 of E's 1920
    EXPECT_EQ(tape(), 0u);
    EXPECT_EQ(repaints, 2);
    // Runs 1000-1511 end busy, E reaches the tape in frame 1920 inside the next run: the pass
    // still asks, because some run of it ended busy.
    clock.pass(0.300);
    EXPECT_EQ(tape(), 1u);
    EXPECT_EQ(repaints, 3);
    // Idle passes ask for nothing more.
    clock.pass(0.305);
    clock.pass(1.305);
    EXPECT_EQ(repaints, 3);
    EXPECT_EQ(clock.samples_run(), 10440u);
}

TEST_F(ClockFixture, CharacterEndingInTheFirstRunOfAPassAsksOnce) {
    // E ends in the first run of the late pass: no run ends busy, but the Keyer stopped being
    // busy, which the window must see (E on the tape, the lamp out).
    const char32_t e[] = {U'E'};
    keyer.with_lock([&](Keyer& k) noexcept { k.enqueue(e); });
    clock.pass(0.2);  // frame 1600
    EXPECT_EQ(repaints, 1);
    clock.pass(1.2);  // the first run, frames 1600-2111, ends after E reached the tape
    EXPECT_EQ(tape(), 1u);
    EXPECT_EQ(repaints, 2);
    clock.pass(2.2);
    EXPECT_EQ(repaints, 2);
}

// What the sound thread leaves in the Keyer after a stretch of frames: the sending and the tone
// generator. Alike after every stretch, the two renders give the same samples for every frame.
struct KeyerState {
    std::optional<CurrentChar> current;
    std::uint64_t samples_left = 0;
    std::uint64_t element_index = 0;
    std::size_t tape_size = 0;
    bool paused = false;
    bool busy = false;
    float phase = 0;
    float envelope = 0;
    bool operator==(const KeyerState&) const = default;
};

KeyerState state_of(const KeyerHandle& keyer) {
    return keyer.with_lock([](Keyer& k) noexcept {
        return KeyerState{
            k.current(), k.samples_left(), KeyerProbe::element_index(k), k.tape_size(),
            k.paused(),  k.is_busy(),      KeyerProbe::phase(k),         KeyerProbe::envelope(k)};
    });
}

TEST(SilentClock, KeysAsTheAudioCallbackDoes) {
    // A lost device's silent clock takes over from the audio callback at the device's rate. One
    // Keyer driven by the callback of a stereo device, its twin by the clock (mono, runs of at
    // most 512 frames), through the same stretches of frames, some of a single frame, and the
    // same changes: after every stretch both Keyers and both heard timelines stand alike.
    constexpr std::uint32_t RATE = 8000;
    constexpr std::uint64_t AHEAD_FRAMES = 160;  // SILENT_CLOCK_AHEAD
    auto repaint = std::make_shared<const RepaintRequest>([] {});
    KeyerHandle by_callback = KeyerHandle::make(RATE);
    KeyerHandle by_clock = KeyerHandle::make(RATE);
    auto heard_callback = std::make_shared<HeardTimeline>(RATE, 0.064);
    auto heard_clock = std::make_shared<HeardTimeline>(RATE, AHEAD_SECONDS);
    StreamCallbackState<float> callback{.scratch = {},
                                        .keyer = by_callback,
                                        .convert = &convert_f32,
                                        .request_repaint = repaint,
                                        .channels = 2,
                                        .was_busy = false,
                                        .heard = heard_callback,
                                        .rest = {},
                                        .closing = nullptr,
                                        .resting = nullptr};
    SilentClock clock(by_clock, repaint, RATE, heard_clock);
    auto both = [&](auto&& change) {
        by_callback.with_lock(change);
        by_clock.with_lock(change);
    };
    both([](Keyer& k) noexcept {
        k.set_params(
            {.wpm = 30, .effective_wpm = 12, .tone_hz = 700, .volume = 0.7f, .sound = true});
        const char32_t text[] = {U'P', U'A', U'R', U'I', U'S', U' ', U'5', U'?'};
        k.enqueue(text);
    });
    std::vector<float> device;
    // The clock's first pass renders its lead on real time: the callback renders as much first.
    device.assign(AHEAD_FRAMES * 2, 0.0f);
    run_stream_callback(callback, std::span<float>(device));
    std::uint64_t frames = AHEAD_FRAMES;
    const std::size_t stretches[] = {40, 1, 7, 512, 600, 3, 40, 1000, 1, 1, 2, 127};
    for (int step = 0; step < 300; ++step) {
        if (step == 60 || step == 90) {
            both([](Keyer& k) noexcept { k.toggle_pause(); });
        }
        if (step == 170) {
            both([](Keyer& k) noexcept { k.stop(); });
        }
        if (step == 180) {
            both([](Keyer& k) noexcept {
                k.set_params({.wpm = 50,
                              .effective_wpm = 50,
                              .tone_hz = 650,
                              .volume = 1.0f,
                              .sound = true});
                const char32_t text[] = {U'E', U'M'};
                k.enqueue(text);
            });
        }
        const std::size_t n = stretches[step % std::size(stretches)];
        device.assign(n * 2, 0.0f);
        run_stream_callback(callback, std::span<float>(device));
        frames += n;
        // Half a frame late, so that the frames due are exactly `frames` with the clock's lead.
        clock.pass((static_cast<double>(frames - AHEAD_FRAMES) + 0.5) / RATE);
        ASSERT_EQ(clock.samples_run(), frames);
        ASSERT_EQ(state_of(by_callback), state_of(by_clock)) << "after frame " << frames;
        ASSERT_EQ(
            by_callback.with_lock(
                [&](Keyer&) noexcept { return heard_callback->frames_rendered(); }),
            by_clock.with_lock([&](Keyer&) noexcept { return heard_clock->frames_rendered(); }));
    }
    // The stretches went through every change: the stop cut PARIS 5? short, EM was sent after it.
    const KeyerView end = by_clock.with_lock([](Keyer& k) noexcept { return k.view(0); });
    EXPECT_FALSE(end.current);
    ASSERT_GE(end.tape_tail.size(), 2u);
    EXPECT_LT(end.tape_tail.size(), 10u);
    EXPECT_EQ(std::u32string(end.tape_tail.end() - 2, end.tape_tail.end()), U"EM");
}

TEST(SilentClock, RendersAheadSoTheLinesAreKnownBeforeTheyChange) {
    // A clock with a heard timeline renders 20 ms (160 frames) ahead of real time, and the
    // timeline's latency is as much: what is heard now is the present, as the window shows it,
    // and a letter typed now is rendered, and its key edge known, before it is due.
    constexpr std::uint32_t RATE = 8000;
    KeyerHandle keyer = KeyerHandle::make(RATE);
    auto heard = std::make_shared<HeardTimeline>(RATE, AHEAD_SECONDS);
    SilentClock clock(keyer, std::make_shared<const RepaintRequest>([] {}), RATE, heard);
    const HeardTimeline::Clock::time_point start{std::chrono::seconds(1000)};
    auto at = [&](double seconds) {
        return start + std::chrono::duration_cast<HeardTimeline::Clock::duration>(
                           std::chrono::duration<double>(seconds));
    };
    auto locked = [&](auto&& f) { return keyer.with_lock([&](Keyer&) noexcept { return f(); }); };
    clock.pass(0.1, at(0.1));
    EXPECT_EQ(clock.samples_run(), 960u);
    EXPECT_EQ(locked([&] { return heard->heard_frame(at(0.1)); }), 800u);
    EXPECT_FALSE(locked([&] { return heard->line_at(at(0.1)).starved; }));

    const char32_t e[] = {U'E'};
    keyer.with_lock([&](Keyer& k) noexcept { k.enqueue(e); });
    clock.pass(0.105, at(0.105));
    // E starts in frame 960, heard 20 ms after it was typed; the key goes down half a ramp later.
    const LineOutlook seen = locked([&] { return heard->line_at(at(0.105)); });
    EXPECT_FALSE(seen.now.key_down);
    ASSERT_TRUE(seen.next_at.has_value());
    EXPECT_TRUE(seen.next.key_down);
    EXPECT_LE(std::chrono::abs(*seen.next_at - at(0.12 + RAMP_SECONDS / 2.0)),
              std::chrono::microseconds(1));
    // Once the clock stops passing, its lead runs out: the output has stalled.
    EXPECT_FALSE(locked([&] { return heard->line_at(at(0.124)).starved; }));
    EXPECT_TRUE(locked([&] { return heard->line_at(at(0.126)).starved; }));
}

TEST(SilentClockThread, SendsOnTheWallClock) {
    // Shared with the detached thread, which outlives this test.
    auto repaints = std::make_shared<std::atomic<int>>(0);
    const SilentClockStart started = start_silent_clock([repaints] { ++*repaints; });
    const KeyerHandle& keyer = started.keyer;
    ASSERT_TRUE(keyer);
    ASSERT_TRUE(started.heard);
    EXPECT_EQ(keyer.with_lock([](Keyer& k) noexcept { return KeyerProbe::sample_rate(k); }),
              SILENT_CLOCK_RATE);
    const char32_t e[] = {U'E'};
    keyer.with_lock([&](Keyer& k) noexcept { k.enqueue(e); });
    // E needs 0.24 s of wall-clock time; allow a slow, loaded machine plenty more. The clock
    // renders ahead, so E is done once it is heard done: on the tape as the window shows it.
    auto heard_tape = [&] {
        return keyer.with_lock([&](Keyer& k) noexcept {
            KeyerView view = k.view(0);
            started.heard->rewind(k, view, std::chrono::steady_clock::now());
            return view.tape_tail.size();
        });
    };
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (heard_tape() == 0 && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(heard_tape(), 1u);
    EXPECT_FALSE(keyer.with_lock([](Keyer& k) noexcept { return k.is_busy(); }));
    EXPECT_GT(repaints->load(), 0);
}

}  // namespace
}  // namespace clatterbox
