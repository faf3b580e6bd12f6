// Figures for the keying engine: render cost per frame (keying and idle, without and with PTT,
// plain and through the heard timeline), the lines as heard, the view copy taken under the lock
// with a full tape and a long queue, and prepare_text's throughput on a large paste.
#include <benchmark/benchmark.h>

#include <time.h>
#include <algorithm>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "keyer/heard_time.h"
#include "keyer/keyer.h"
#include "keyer/morse.h"

namespace {

using clatterbox::Keyer;

constexpr std::uint32_t RATE = 48000;
constexpr std::size_t CHANNELS = 2;
constexpr std::size_t FRAMES = 512;

// Reports the time per frame (printed with its SI prefix, "ns") and the real-time factor: seconds
// of sound rendered per second of CPU time (printed as a rate, "k/s" meaning thousands of times).
void report_render(benchmark::State& state) {
    const double frames = static_cast<double>(state.iterations()) * FRAMES;
    state.counters["time_per_frame"] =
        benchmark::Counter(frames, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["realtime_factor"] =
        benchmark::Counter(frames / RATE, benchmark::Counter::kIsRate);
    state.SetItemsProcessed(static_cast<std::int64_t>(frames));
}

void BM_RenderKeying(benchmark::State& state) {
    Keyer keyer(RATE);
    std::vector<char32_t> dashes(4096, U'T');
    std::vector<float> out(FRAMES * CHANNELS);
    for (auto _ : state) {
        if (keyer.queue_room() > clatterbox::QUEUE_LIMIT - 16) {  // fewer than 16 waiting
            keyer.enqueue(dashes);
        }
        keyer.render(out, CHANNELS);
        benchmark::DoNotOptimize(out.data());
    }
    report_render(state);
}
BENCHMARK(BM_RenderKeying);

void BM_RenderIdle(benchmark::State& state) {
    Keyer keyer(RATE);
    std::vector<float> out(FRAMES * CHANNELS);
    for (auto _ : state) {
        keyer.render(out, CHANNELS);
        benchmark::DoNotOptimize(out.data());
    }
    report_render(state);
}
BENCHMARK(BM_RenderIdle);

// Arg 0 without PTT, 1 with the default lead and tail.
std::optional<clatterbox::PttTiming> ptt_of(const benchmark::State& state) {
    return state.range(0) != 0 ? std::optional(clatterbox::PttTiming{}) : std::nullopt;
}

// Dashes without a pause, as BM_RenderKeying: with PTT one long transmission.
void BM_RenderKeyingPtt(benchmark::State& state) {
    Keyer keyer(RATE);
    keyer.set_ptt(ptt_of(state));
    std::vector<char32_t> dashes(4096, U'T');
    std::vector<float> out(FRAMES * CHANNELS);
    for (auto _ : state) {
        if (keyer.queue_room() > clatterbox::QUEUE_LIMIT - 16) {
            keyer.enqueue(dashes);
        }
        keyer.render(out, CHANNELS);
        benchmark::DoNotOptimize(out.data());
    }
    report_render(state);
}
BENCHMARK(BM_RenderKeyingPtt)->Arg(0)->Arg(1);

// One E per transmission, the next typed once the last is over: with PTT every E has its lead and
// its tail.
void BM_RenderTransmissions(benchmark::State& state) {
    Keyer keyer(RATE);
    keyer.set_ptt(ptt_of(state));
    const char32_t e[] = {U'E'};
    std::vector<float> out(FRAMES * CHANNELS);
    for (auto _ : state) {
        if (!keyer.is_busy() && !keyer.ptt_on()) {
            keyer.enqueue(e);
        }
        keyer.render(out, CHANNELS);
        benchmark::DoNotOptimize(out.data());
    }
    report_render(state);
}
BENCHMARK(BM_RenderTransmissions)->Arg(0)->Arg(1);

// The same transmissions rendered through the heard timeline, as the audio callback renders.
void BM_HeardRenderTransmissions(benchmark::State& state) {
    Keyer keyer(RATE);
    keyer.set_ptt(ptt_of(state));
    clatterbox::HeardTimeline heard(RATE, 0.064);
    const char32_t e[] = {U'E'};
    std::vector<float> out(FRAMES * CHANNELS);
    auto now = clatterbox::HeardTimeline::Clock::now();
    const auto buffer = std::chrono::nanoseconds(1'000'000'000LL * FRAMES / RATE);
    for (auto _ : state) {
        if (!keyer.is_busy() && !keyer.ptt_on()) {
            keyer.enqueue(e);
        }
        heard.render(keyer, out, CHANNELS, now);
        now += buffer;
        benchmark::DoNotOptimize(out.data());
    }
    report_render(state);
}
BENCHMARK(BM_HeardRenderTransmissions)->Arg(0)->Arg(1);

// The keying thread's question under the lock: the lines at an instant, with every mark kept
// (HeardTimeline::MARKS) and the instants spread over what was rendered.
void BM_LineAt(benchmark::State& state) {
    Keyer keyer(RATE);
    keyer.set_ptt(clatterbox::PttTiming{});
    keyer.set_params(
        {.wpm = 50, .effective_wpm = 50, .tone_hz = 650, .volume = 0.5f, .sound = true});
    clatterbox::HeardTimeline heard(RATE, 0.064);
    std::vector<char32_t> text(200, U'E');
    keyer.enqueue(text);
    std::vector<float> out(FRAMES * CHANNELS);
    const auto start = clatterbox::HeardTimeline::Clock::now();
    const auto buffer = std::chrono::nanoseconds(1'000'000'000LL * FRAMES / RATE);
    auto now = start;
    for (int i = 0; i < 200; ++i) {
        heard.render(keyer, out, CHANNELS, now);
        now += buffer;
    }
    const auto span = now - start;
    std::int64_t step = 0;
    std::size_t changes = 0;
    for (auto _ : state) {
        const auto at = start + span * (step++ % 1000) / 1000;
        const clatterbox::LineOutlook seen = heard.line_at(at);
        changes += seen.next_at ? 1 : 0;
        benchmark::DoNotOptimize(seen);
    }
    state.counters["with_next_change"] =
        static_cast<double>(changes) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_LineAt);

// A Keyer with a full tape (TAPE_LIMIT characters) and 100,000 characters queued.
void fill_for_view(Keyer& keyer) {
    // At an absurd speed every space lasts one frame.
    keyer.set_params(
        {.wpm = 1e9f, .effective_wpm = 1e9f, .tone_hz = 650, .volume = 0.5f, .sound = true});
    std::vector<char32_t> spaces(clatterbox::TAPE_LIMIT, U' ');
    keyer.enqueue(spaces);
    std::vector<float> out(spaces.size() + 1);
    keyer.render(out, 1);
    std::vector<char32_t> queued(100000, U'E');
    keyer.enqueue(queued);
}

// The window's per-frame copy, the longest hold of the lock on the window side.
void BM_ViewFull(benchmark::State& state) {
    Keyer keyer(8000);
    fill_for_view(keyer);
    for (auto _ : state) {
        clatterbox::KeyerView v = keyer.view(0);
        benchmark::DoNotOptimize(v.queued.data());
        benchmark::DoNotOptimize(v.tape_tail.data());
    }
    state.counters["tape"] = static_cast<double>(keyer.tape_size());
    state.counters["queued"] = static_cast<double>(keyer.view(0).queued_total);
}
BENCHMARK(BM_ViewFull)->Unit(benchmark::kMicrosecond);

// The same copy into a view kept from frame to frame: no allocation under the lock.
void BM_ViewIntoFull(benchmark::State& state) {
    Keyer keyer(8000);
    fill_for_view(keyer);
    clatterbox::KeyerView v;
    for (auto _ : state) {
        keyer.view_into(0, v);
        benchmark::DoNotOptimize(v.queued.data());
        benchmark::DoNotOptimize(v.tape_tail.data());
    }
}
BENCHMARK(BM_ViewIntoFull)->Unit(benchmark::kMicrosecond);

// A 1 MB paste of mixed text: mostly ASCII prose with line breaks, some accented letters, symbols
// without a code and emoji.
void BM_PrepareText(benchmark::State& state) {
    const std::string chunk =
        "The quick brown fox jumps over the lazy dog, 73 de N0CALL.\n"
        "Caf\xC3\xA9 na\xC3\xAFve \xE2\x82\xAC"
        "42 * [draft] #tag \xF0\x9F\x98\x80 done?\t ok!\r\n";
    std::string text;
    while (text.size() < (1u << 20)) {
        text += chunk;
    }
    for (auto _ : state) {
        clatterbox::PreparedText p = clatterbox::prepare_text(text, std::nullopt);
        benchmark::DoNotOptimize(p.chars.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_PrepareText)->Unit(benchmark::kMicrosecond);

// Every hold of the Keyer's lock that the window takes, with a full tape and a full queue
// (1,000,000 waiting), each timed alone; the counter `longest_us` is the longest single hold seen
// in this thread's CPU time, which is what the audio callback may have to wait for, and
// `longest_wall_us` the same in wall-clock time, which on a busy machine also counts the times the
// thread was not running at all. Goal: at most 100 us.
//   0 the frame's copy, taking the ends for a 3840 x 2160 display (what frame.cpp takes there)
//   1 the typing hold: take-backs, the last character and the room left
//   2 one enqueue chunk of 2048 characters (a paste fills the buffer in such holds)
//   3 stop with a full queue
//   4 set_params and toggle_pause
void BM_WindowLockHolds(benchmark::State& state) {
    const int which = static_cast<int>(state.range(0));
    Keyer keyer(8000);
    fill_for_view(keyer);
    const std::vector<char32_t> text(clatterbox::QUEUE_LIMIT, U'E');
    const std::vector<char32_t> chunk(2048, U'T');
    const std::size_t ends = (3840 / 24 + 2) * (2160 / 56 + 2) * 2;
    // Storage set aside and touched beforehand, as the window does.
    clatterbox::KeyerView v;
    v.tape_tail.resize(clatterbox::TAPE_LIMIT);
    v.queued.resize(2 * ends);
    v.queued_back.resize(ends);
    double longest = 0;
    double longest_wall = 0;
    const auto thread_us = [] {
        timespec t{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) * 1e-3;
    };
    for (auto _ : state) {
        state.PauseTiming();
        keyer.stop();
        keyer.enqueue(text);
        if (which == 2) {
            keyer.take_back(chunk.size());
        }
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        const double cpu_start = thread_us();
        switch (which) {
            case 0:
                keyer.view_into(0, v, ends);
                break;
            case 1:
                keyer.take_back(3);
                benchmark::DoNotOptimize(keyer.last_char());
                benchmark::DoNotOptimize(keyer.queue_room());
                break;
            case 2:
                benchmark::DoNotOptimize(keyer.enqueue(chunk));
                break;
            case 3:
                keyer.stop();
                break;
            default:
                keyer.set_params({.wpm = 25,
                                  .effective_wpm = 20,
                                  .tone_hz = 700,
                                  .volume = 0.5f,
                                  .sound = true});
                keyer.toggle_pause();
                break;
        }
        const double cpu = thread_us() - cpu_start;
        const auto end = std::chrono::steady_clock::now();
        longest = std::max(longest, cpu);
        longest_wall =
            std::max(longest_wall, std::chrono::duration<double, std::micro>(end - start).count());
        benchmark::DoNotOptimize(v.queued.data());
    }
    state.counters["longest_us"] = longest;
    state.counters["longest_wall_us"] = longest_wall;
    state.counters["waiting"] = static_cast<double>(clatterbox::QUEUE_LIMIT);
}
BENCHMARK(BM_WindowLockHolds)->DenseRange(0, 4)->Unit(benchmark::kMicrosecond)->Iterations(300);

}  // namespace

BENCHMARK_MAIN();
