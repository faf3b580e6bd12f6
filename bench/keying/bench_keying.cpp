// The line thread's edge error: a scripted transmission of dots and dashes at 30 wpm, heard 60 ms
// after it is rendered, and each key call's time against its heard edge. Printed as the median,
// the 99th percentile and the worst, in microseconds, with the machine quiet and with two threads
// spinning beside it, without priority and with the round-robin priority the programs' line thread
// asks for where it is granted (root, an rtprio limit). Beside it the machine's own wake-up: how
// late a bare sleep to the same instants returns, the part of an edge's error that no sleep of the
// line thread can help and that its spin before each edge must cover. Also the process's CPU
// while the keying waits with nothing to send.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <ctime>
#include <thread>
#include <vector>

#ifdef __linux__
#include <pthread.h>
#include <sched.h>
#endif

#include "keying/keying.h"
#include "keying/keying_fakes.h"

namespace clatterbox {
namespace {

using namespace test;

// The programs' line thread priority (raise_to_audio_priority on Linux: round-robin 10) for the
// calling thread; false where it is not granted, and on other systems.
bool raise_priority() {
#ifdef __linux__
    sched_param param{};
    param.sched_priority = 10;
    return pthread_setschedparam(pthread_self(), SCHED_RR, &param) == 0;
#else
    return false;
#endif
}

// Threads spinning for as long as it lives: the busy machine.
class BusyLoops {
  public:
    explicit BusyLoops(int count) {
        for (int i = 0; i < count; ++i) {
            threads_.emplace_back([this] {
                while (spinning_.load(std::memory_order_relaxed)) {
                }
            });
        }
    }
    ~BusyLoops() {
        spinning_ = false;
        for (std::thread& t : threads_) {
            t.join();
        }
    }
    BusyLoops(const BusyLoops&) = delete;
    BusyLoops& operator=(const BusyLoops&) = delete;

  private:
    std::atomic<bool> spinning_{true};
    std::vector<std::thread> threads_;
};

// The median, 99th percentile and worst of `errors` (microseconds), and their count.
void report(benchmark::State& state, std::vector<double> errors) {
    std::sort(errors.begin(), errors.end());
    if (!errors.empty()) {
        state.counters["median_us"] = errors[errors.size() / 2];
        state.counters["p99_us"] = errors[errors.size() * 99 / 100];
        state.counters["worst_us"] = errors.back();
        state.counters["edges"] = static_cast<double>(errors.size());
    }
}

void edge_error(benchmark::State& state) {
    const BusyLoops busy(static_cast<int>(state.range(0)));
    const bool priority = state.range(1) != 0;
    std::vector<double> errors;
    bool granted = false;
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
        if (priority) {
            hooks.raise_priority = [&granted] { return granted = raise_priority(); };
        }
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
    state.counters["priority_granted"] = granted ? 1 : 0;
    report(state, std::move(errors));
}
BENCHMARK(edge_error)
    ->ArgNames({"busy_threads", "priority"})
    ->ArgsProduct({{0, 2}, {0, 1}})
    ->Iterations(4)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The machine's own wake-up: a thread that sleeps to the instants of the same transmission's
// edges (40 and 120 ms apart) and notes how late each sleep returns, with nothing else done.
void wake_up(benchmark::State& state) {
    const BusyLoops busy(static_cast<int>(state.range(0)));
    const bool priority = state.range(1) != 0;
    std::vector<double> late;
    bool granted = false;
    for (auto _ : state) {
        std::thread sleeper([&] {
            if (priority) {
                granted = raise_priority();
            }
            Clock::time_point at = Clock::now() + 100ms;
            for (int i = 0; i < 120; ++i) {
                at += i % 3 == 0 ? 120ms : 40ms;
                std::this_thread::sleep_until(at);
                late.push_back(ms_between(at, Clock::now()) * 1000.0);
            }
        });
        sleeper.join();
    }
    state.counters["priority_granted"] = granted ? 1 : 0;
    report(state, std::move(late));
}
BENCHMARK(wake_up)
    ->ArgNames({"busy_threads", "priority"})
    ->ArgsProduct({{0, 2}, {0, 1}})
    ->Iterations(1)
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
