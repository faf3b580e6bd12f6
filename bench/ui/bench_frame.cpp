// Cost of one frame of the window's own code (NewFrame, `update` with all panels, Render) in the
// headless harness, with a full tape of 20000 sent characters while a character is being sent and
// 1000, 100000 or 1000000 characters wait. Goal: at most 2 ms, also with 1000000 waiting (a full
// buffer).
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "ui/harness.h"
#include "window/fingerprint.h"

namespace clatterbox {
namespace {

using namespace std::chrono_literals;

// Prose-like text of `n` characters: words of varied length, digits and signs.
std::string text_of(std::size_t n) {
    static const std::string WORDS = "the quick brown fox jumps over 13 lazy dogs, and 7 more. ";
    std::string text;
    text.reserve(n);
    while (text.size() < n) {
        text += WORDS;
    }
    text.resize(n);
    return text;
}

// A harness sending from a full tape with `waiting` characters queued, frames settled.
void fill(testing::FrameHarness& h, std::size_t waiting) {
    h.app().settings.wpm = 50;  // fewer samples to render while filling the tape
    h.run_frame();
    h.run_frame({testing::typed(text_of(TAPE_LIMIT))});
    while (h.keyer_view().tape_tail.size() < TAPE_LIMIT) {
        h.render_keyer_seconds(10);
    }
    h.run_frame({testing::pasted(text_of(waiting))});
    h.render_keyer_seconds(0.03);  // the first waiting character is being keyed
    for (int i = 0; i < 3; ++i) {
        h.advance(15ms);
        h.run_frame();
    }
}

void frame_with_queue(benchmark::State& state) {
    testing::HarnessOptions options;
    options.real_fonts = true;
    testing::FrameHarness h(options);
    fill(h, static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        h.advance(15ms);
        benchmark::DoNotOptimize(h.run_frame());
    }
    const KeyerView& view = h.app().view;
    state.counters["tape"] = static_cast<double>(view.tape_tail.size());
    state.counters["waiting"] = static_cast<double>(view.queued_total);
}
BENCHMARK(frame_with_queue)->Arg(1000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

// The window shell's same-picture check on such a frame: the fingerprint of its draw data.
void frame_fingerprint(benchmark::State& state) {
    testing::HarnessOptions options;
    options.real_fonts = true;
    testing::FrameHarness h(options);
    fill(h, static_cast<std::size_t>(state.range(0)));
    const ImDrawData& data = *h.draw_data();
    for (auto _ : state) {
        benchmark::DoNotOptimize(hash_draw_data(data));
    }
    int vertices = 0;
    for (int i = 0; i < data.CmdListsCount; ++i) {
        vertices += data.CmdLists[i]->VtxBuffer.Size;
    }
    state.counters["vertices"] = vertices;
}
BENCHMARK(frame_fingerprint)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace clatterbox

BENCHMARK_MAIN();
