// The sound's rest when idle: the audio callback's body and the silent clock stop rendering after
// REST_AFTER of silence, whatever changes the Keyer wakes them with its sound whole, and a stream
// that closes or a clock that stops is never held by a rest.
#include "audio/rest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <future>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "audio/converters.h"
#include "audio/silent_clock.h"
#include "audio/stream_callback.h"
#include "keyer/keyer.h"
#include "keyer/signs.h"

namespace clatterbox {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t RATE = 8000;
constexpr std::size_t BUFFER = 512;  // frames, mono
constexpr std::uint64_t REST_FRAMES = REST_AFTER.count() * RATE / 1000;
// Far less than REST_HEARTBEAT: a rest that returns within it was ended, not timed out.
constexpr auto PROMPTLY = 400ms;
static_assert(PROMPTLY < REST_HEARTBEAT);

void enqueue(const KeyerHandle& keyer, std::u32string_view text) {
    keyer.with_lock(
        [&](Keyer& k) noexcept { k.enqueue(std::span<const char32_t>(text.data(), text.size())); });
}

// A mono float stream at RATE whose callback may rest, and a reference Keyer that renders the
// same buffers without ever resting.
struct RestingStream {
    RestingStream() {
        state.keyer = KeyerHandle::make(RATE);
        state.convert = &convert_f32;
        state.channels = 1;
        state.rest = RestCount(RATE);
        state.closing = &closing;
        state.resting = &resting;
    }
    // One callback on this thread; the reference renders as much.
    std::vector<float> callback() {
        std::vector<float> device(BUFFER);
        run_stream_callback(state, std::span<float>(device));
        std::vector<float> want(BUFFER);
        reference.with_lock([&](Keyer& k) noexcept { k.render(want, 1); });
        EXPECT_EQ(device, want);
        return device;
    }
    // Callbacks until REST_AFTER of silence has been rendered; none of them may rest.
    void run_silent_to_rest() {
        const auto start = std::chrono::steady_clock::now();
        for (std::uint64_t frames = 0; frames < REST_FRAMES; frames += BUFFER) {
            callback();
        }
        EXPECT_LT(std::chrono::steady_clock::now() - start, PROMPTLY) << "rested too early";
    }
    // The next callback on a thread of its own, as SDL's audio thread calls it, once it rests.
    std::future<std::vector<float>> resting_callback() {
        auto future = std::async(std::launch::async, [this] { return callback(); });
        while (!resting.load() && future.wait_for(1ms) != std::future_status::ready) {
        }
        EXPECT_TRUE(resting.load()) << "the callback did not rest";
        return future;
    }

    StreamCallbackState<float> state;
    KeyerHandle reference = KeyerHandle::make(RATE);
    std::atomic<bool> closing{false};
    std::atomic<bool> resting{false};
};

TEST(Rest, CallbackRestsAfterSilenceAndWhatWakesItIsRenderedWholeFromTheBuffersStart) {
    // Each way the Keyer stops rendering silence wakes the rest: text, a tune, a key (a prosign
    // is queued as one) and the end of a pause that held queued text. The woken buffer holds what
    // the reference renders from the same change, sample for sample: the first mark from frame 0,
    // rising from silence.
    struct Row {
        const char* what;
        std::u32string_view paused_text;  // queued while paused before the rest, if any
        std::u32string_view text;         // queued to wake it; empty: the pause ends
    };
    const std::u32string tune(1, tune_item(1));
    const std::u32string prosign(1, make_prosign("AR").value());
    const Row rows[] = {
        {"text", U"", U"E"},
        {"a prosign", U"", prosign},
        {"a tune", U"", tune},
        {"the pause ends", U"T", U""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        RestingStream stream;
        if (!row.paused_text.empty()) {
            for (const KeyerHandle* k : {&stream.state.keyer, &stream.reference}) {
                k->with_lock([](Keyer& keyer) noexcept { keyer.toggle_pause(); });
                enqueue(*k, row.paused_text);
            }
        }
        stream.run_silent_to_rest();
        auto woken = stream.resting_callback();
        // The reference first: the woken callback renders it right after the stream's buffer.
        for (const KeyerHandle* k : {&stream.reference, &stream.state.keyer}) {
            if (row.text.empty()) {
                k->with_lock([](Keyer& keyer) noexcept { keyer.toggle_pause(); });
            } else {
                enqueue(*k, row.text);
            }
        }
        ASSERT_EQ(woken.wait_for(PROMPTLY), std::future_status::ready) << "still resting";
        const std::vector<float> first = woken.get();
        EXPECT_FALSE(stream.resting.load());
        // The raised-cosine rise: its first frame all but silent, the tone under way within it.
        EXPECT_LT(std::abs(first[0]), 0.01f);
        float rise = 0.0f;
        for (std::size_t i = 0; i < RATE * 5 / 1000; ++i) {
            rise = std::max(rise, std::abs(first[i]));
        }
        EXPECT_GT(rise, 0.1f) << "the mark does not start at the buffer's start";
    }
}

TEST(Rest, ChangesThatLeaveTheKeyerSilentDoNotEndTheRest) {
    RestingStream stream;
    stream.run_silent_to_rest();
    auto woken = stream.resting_callback();
    // A new tone and speed, a stop, the window's view: still nothing to sound.
    for (const KeyerHandle* k : {&stream.state.keyer, &stream.reference}) {
        k->with_lock([](Keyer& keyer) noexcept {
            keyer.set_params(
                {.wpm = 30, .effective_wpm = 30, .tone_hz = 800, .volume = 1, .sound = true});
        });
        k->with_lock([](Keyer& keyer) noexcept { keyer.stop(); });
        k->with_lock([](Keyer& keyer) noexcept { return keyer.view(0); });
    }
    EXPECT_EQ(woken.wait_for(PROMPTLY), std::future_status::timeout);
    EXPECT_TRUE(stream.resting.load());
    enqueue(stream.reference, U"E");  // first: the woken callback renders it right after
    enqueue(stream.state.keyer, U"E");
    EXPECT_EQ(woken.wait_for(PROMPTLY), std::future_status::ready);
}

TEST(Rest, ClosingEndsTheRestAndNoCallbackRestsAfterIt) {
    // SDL's close waits for the callback: it must return, with silence, and never rest again.
    RestingStream stream;
    stream.run_silent_to_rest();
    auto woken = stream.resting_callback();
    rest_end(stream.state.keyer, stream.closing);
    ASSERT_EQ(woken.wait_for(PROMPTLY), std::future_status::ready) << "close held by the rest";
    EXPECT_EQ(woken.get(), std::vector<float>(BUFFER, 0.0f));
    const auto start = std::chrono::steady_clock::now();
    stream.callback();
    EXPECT_LT(std::chrono::steady_clock::now() - start, PROMPTLY);
}

TEST(Rest, ThePtTailAndAFadeCountAsSound) {
    // With PTT its tail must be rendered through (the key line follows it), and after a stop the
    // fade-out: neither is silence, so the count starts once they are over.
    KeyerHandle keyer = KeyerHandle::make(RATE);
    keyer.with_lock([](Keyer& k) noexcept { k.set_ptt(PttTiming{}); });
    enqueue(keyer, U"T");
    std::vector<float> out(64);
    bool silent = false;
    std::uint64_t frames = 0;
    bool ptt_seen_off_before_silent = false;
    while (!silent && frames < RATE * 5) {
        silent = keyer.with_lock([&](Keyer& k) noexcept {
            k.render(out, 1);
            if (!k.ptt_on() && !k.is_busy()) {
                ptt_seen_off_before_silent = true;
            }
            return k.silent_until_changed();
        });
        frames += out.size();
    }
    EXPECT_TRUE(silent);
    EXPECT_TRUE(ptt_seen_off_before_silent);
    // "T" is 3 dots of mark and 3 of the letter gap at 20 wpm (60 ms each), after the 50 ms lead;
    // the 200 ms tail follows the mark's end.
    EXPECT_GE(frames, (50 + 180 + 200) * RATE / 1000);

    enqueue(keyer, U"T");
    keyer.with_lock([&](Keyer& k) noexcept {
        k.set_ptt(std::nullopt);
        k.render(std::span<float>(out.data(), 8), 1);  // into the mark
        k.stop();
        EXPECT_FALSE(k.silent_until_changed()) << "the fade after the stop is still to come";
        k.render(out, 1);  // 8 ms: the 5 ms fade is over
        EXPECT_TRUE(k.silent_until_changed());
    });
}

TEST(Rest, SilentClockRestsUntilTextOrItsStop) {
    auto repaint = std::make_shared<const RepaintRequest>([] {});
    struct Row {
        const char* what;
        bool by_text;
    };
    for (const Row row : {Row{"text", true}, Row{"the stop", false}}) {
        SCOPED_TRACE(row.what);
        KeyerHandle keyer = KeyerHandle::make(RATE);
        SilentClock clock(keyer, repaint, RATE, std::make_shared<HeardTimeline>(RATE, 0.02));
        // Made-up elapsed times: REST_AFTER of silence, and a little before it.
        clock.pass(static_cast<double>(REST_AFTER.count()) / 1000 - 0.1);
        EXPECT_FALSE(clock.rest_due());
        clock.pass(static_cast<double>(REST_AFTER.count()) / 1000);
        ASSERT_TRUE(clock.rest_due());
        std::stop_source stop;
        auto rested = std::async(std::launch::async, [&] { clock.rest(stop.get_token()); });
        EXPECT_EQ(rested.wait_for(100ms), std::future_status::timeout);
        if (row.by_text) {
            enqueue(keyer, U"E");
        } else {
            stop.request_stop();
        }
        EXPECT_EQ(rested.wait_for(PROMPTLY), std::future_status::ready);
    }
}

}  // namespace
}  // namespace clatterbox
