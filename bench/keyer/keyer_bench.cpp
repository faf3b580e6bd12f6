// Figures for the keying engine: render cost per frame (keying and idle), the view copy taken under
// the lock with a full tape and a long queue, and prepare_text's throughput on a large paste.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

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
        if (keyer.queue_size() < 16) {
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

// A Keyer with a full tape (TAPE_LIMIT characters) and 100,000 characters queued.
void fill_for_view(Keyer& keyer) {
    // At an absurd speed every space lasts one frame.
    keyer.set_params(1e9f, 1e9f, 650, 0.5f, true);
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
    state.counters["queued"] = static_cast<double>(keyer.queue_size());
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

}  // namespace

BENCHMARK_MAIN();
