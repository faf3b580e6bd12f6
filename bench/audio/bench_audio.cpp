// The audio callback's cost per 512-frame stereo buffer while sending, for each converter, and
// the longest time it holds the Keyer's lock (render_locked), which is how long the window thread
// can be kept waiting. Both render through a heard timeline, as the stream does.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string_view>
#include <thread>
#include <vector>

#include <pthread.h>
#include <sched.h>

#include "audio/converters.h"
#include "audio/locked_render.h"
#include "audio/stream_callback.h"
#include "keyer/heard_time.h"
#include "keyer/keyer.h"
#include "keyer/morse.h"

namespace clatterbox {
namespace {

constexpr std::uint32_t RATE = 48000;
constexpr std::size_t FRAMES = 512;
constexpr std::uint16_t CHANNELS = 2;

// Keeps the Keyer sending: text of every kind of character, queued again whenever it runs low,
// so that buffers in which characters start (and allocate their element lists) are included.
void keep_sending(const KeyerHandle& keyer) {
    static const PreparedText text =
        prepare_text("the quick brown fox jumps over the lazy dog 0123456789 ?/=+ ", std::nullopt);
    keyer.with_lock([](Keyer& k) noexcept {
        if (k.queue_room() > clatterbox::QUEUE_LIMIT - 8) {  // fewer than 8 waiting
            k.enqueue(text.chars);
        }
    });
}

KeyerHandle sending_keyer(float wpm) {
    KeyerHandle keyer = KeyerHandle::make(RATE);
    keyer.with_lock([&](Keyer& k) noexcept {
        k.set_params(
            {.wpm = wpm, .effective_wpm = wpm, .tone_hz = 650, .volume = 0.5f, .sound = true});
    });
    keep_sending(keyer);
    return keyer;
}

template <class Sample>
void BM_Callback(benchmark::State& state, Sample (*convert)(float) noexcept) {
    StreamCallbackState<Sample> s;
    s.keyer = sending_keyer(static_cast<float>(state.range(0)));
    s.convert = convert;
    s.channels = CHANNELS;
    s.request_repaint = std::make_shared<const RepaintRequest>([] {});
    s.heard = std::make_shared<HeardTimeline>(RATE, 0.064);
    std::vector<Sample> device(FRAMES * CHANNELS);
    std::size_t n = 0;
    for (auto _ : state) {
        run_stream_callback(s, std::span<Sample>(device));
        benchmark::DoNotOptimize(device.data());
        if (++n % 64 == 0) {
            state.PauseTiming();
            keep_sending(s.keyer);
            state.ResumeTiming();
        }
    }
    state.counters["frames/s"] = benchmark::Counter(
        static_cast<double>(state.iterations() * FRAMES), benchmark::Counter::kIsRate);
    // Share of the real-time budget (10.7 ms per buffer at 48 kHz) that one callback uses.
}
BENCHMARK_CAPTURE(BM_Callback, I16, &convert_i16)->Arg(20)->Arg(50);
BENCHMARK_CAPTURE(BM_Callback, F32, &convert_f32)->Arg(20);
BENCHMARK_CAPTURE(BM_Callback, I32, &convert_i32)->Arg(20);
BENCHMARK_CAPTURE(BM_Callback, U16, &convert_u16)->Arg(20);

// Each iteration is one lock hold of the callback as the audio thread makes it: round-robin real
// time where permitted (as the stream's callback asks for), one hold per millisecond so that the
// kernel's real-time throttling never steps in, timed by hand. The counters give the mean and
// the longest hold over the run (the longest includes character starts and tape appends);
// "realtime" says whether the thread got real-time scheduling (without it the longest hold also
// counts preemption by other programs).
void BM_LockHold(benchmark::State& state) {
    sched_param param{};
    param.sched_priority = 10;
    sched_param old_param{};
    int old_policy = 0;
    pthread_getschedparam(pthread_self(), &old_policy, &old_param);
    const bool realtime = pthread_setschedparam(pthread_self(), SCHED_RR, &param) == 0;

    KeyerHandle keyer = sending_keyer(static_cast<float>(state.range(0)));
    HeardTimeline heard(RATE, 0.064);
    std::vector<float> scratch(FRAMES * CHANNELS);
    double longest = 0;
    double total = 0;
    std::size_t n = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const bool busy = render_locked(keyer, &heard, scratch, CHANNELS, start).busy;
        const double us =
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
                .count();
        benchmark::DoNotOptimize(busy);
        longest = std::max(longest, us);
        total += us;
        state.PauseTiming();
        if (++n % 64 == 0) {
            keep_sending(keyer);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        state.ResumeTiming();
    }
    pthread_setschedparam(pthread_self(), old_policy, &old_param);
    state.counters["mean_hold_us"] = total / static_cast<double>(n);
    state.counters["longest_hold_us"] = longest;
    state.counters["realtime"] = realtime ? 1 : 0;
}
BENCHMARK(BM_LockHold)->Arg(20)->Arg(50)->Iterations(5000)->UseRealTime();

}  // namespace
}  // namespace clatterbox

BENCHMARK_MAIN();
