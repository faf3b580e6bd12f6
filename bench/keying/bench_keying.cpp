// The line thread's edge error: a scripted transmission of dots and dashes at 30 wpm, heard 60 ms
// after it is rendered, and each key call's time against its heard edge. Printed as the median,
// the 99th percentile and the worst, in microseconds, with the machine quiet and with two threads
// spinning beside it. Also the process's CPU while the keying waits with nothing to send.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <ctime>
#include <thread>
#include <vector>

#include "keying/keying.h"
#include "keying/keying_fakes.h"

namespace clatterbox {
namespace {

using namespace test;

void edge_error(benchmark::State& state) {
    const int busy_threads = static_cast<int>(state.range(0));
    std::atomic<bool> spinning{true};
    std::vector<std::thread> busy;
    for (int i = 0; i < busy_threads; ++i) {
        busy.emplace_back([&] {
            while (spinning.load(std::memory_order_relaxed)) {
            }
        });
    }
    std::vector<double> errors;
    for (auto _ : state) {
        ScriptHandle handle;
        std::vector<Clock::time_point> edges;
        const Clock::duration dot = 40ms;
        handle.with_lock([&](ScriptedKeyer& k) {
            std::vector<std::pair<Clock::duration, Clock::duration>> marks;
            for (int i = 0; i < 60; ++i) {
                marks.push_back({i % 3 == 0 ? 3 * dot : dot, i % 5 == 4 ? 3 * dot : dot});
            }
            k.add_marks(Clock::now() + 100ms, marks, 20ms, 50ms);
            k.ptt_wanted = true;
            for (std::size_t i = 1; i + 1 < k.changes.size(); ++i) {
                edges.push_back(k.changes[i].first);
            }
        });
        auto log = std::make_shared<CallLog>();
        KeyingConfig config;
        config.port = "/dev/null";
        KeyingParts parts;
        parts.port = std::make_unique<RecordingOutputs>(log);
        KeyingHooks hooks;
        hooks.note = [](const std::string&) {};
        {
            Keying keying(config, script_source(handle), std::move(parts), std::move(hooks));
            std::this_thread::sleep_until(edges.back() + 100ms);
        }
        const std::vector<LineCall> keys = log->of(true);
        for (std::size_t i = 0; i < std::min(keys.size(), edges.size()); ++i) {
            errors.push_back(std::abs(ms_between(edges[i], keys[i].at)) * 1000.0);
        }
        state.counters["missed_edges"] = static_cast<double>(edges.size()) -
                                         static_cast<double>(std::min(keys.size(), edges.size()));
    }
    spinning = false;
    for (std::thread& t : busy) {
        t.join();
    }
    std::sort(errors.begin(), errors.end());
    if (!errors.empty()) {
        state.counters["median_us"] = errors[errors.size() / 2];
        state.counters["p99_us"] = errors[errors.size() * 99 / 100];
        state.counters["worst_us"] = errors.back();
        state.counters["edges"] = static_cast<double>(errors.size());
    }
}
BENCHMARK(edge_error)
    ->ArgName("busy_threads")
    ->Arg(0)
    ->Arg(2)
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The line thread's cost while nothing is sent: it reads the timeline every KEYING_POLL.
void idle_cpu(benchmark::State& state) {
    ScriptHandle handle;
    auto log = std::make_shared<CallLog>();
    KeyingConfig config;
    config.port = "/dev/null";
    KeyingParts parts;
    parts.port = std::make_unique<RecordingOutputs>(log);
    Keying keying(config, script_source(handle), std::move(parts), KeyingHooks{});
    for (auto _ : state) {
        const std::clock_t cpu = std::clock();
        std::this_thread::sleep_for(1s);
        state.counters["cpu_percent"] =
            100.0 * static_cast<double>(std::clock() - cpu) / CLOCKS_PER_SEC;
    }
}
BENCHMARK(idle_cpu)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace clatterbox

BENCHMARK_MAIN();
