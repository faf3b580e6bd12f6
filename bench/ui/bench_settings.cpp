// Loading settings files of 100 MB that are valid and hold one setting: the reader streams the
// file, so the process's peak memory must stay near its size before the first load whatever the
// file holds. Prints the throughput and, as counters, the peak resident size after each case and
// how much that case raised it.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "settings/settings.h"

namespace clatterbox {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t FILE_BYTES = 100'000'000;

double peak_rss_mib() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;  // kilobytes on Linux
}

// `head`, then runs of one character each (the last run fills the file up to 100 MB), then
// `tail`, written in pieces so that writing does not raise the peak.
fs::path write_file(const std::string& name, const std::string& head,
                    std::vector<std::pair<char, std::size_t>> runs, const std::string& tail) {
    const fs::path path = fs::temp_directory_path() / ("clatterbox-bench-" + name + ".json");
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << head;
    std::size_t used = head.size() + tail.size();
    for (const auto& run : runs) {
        used += run.second;
    }
    if (used < FILE_BYTES) {
        runs.back().second += FILE_BYTES - used;
    }
    for (const auto& [fill, count] : runs) {
        const std::string piece(1u << 20, fill);
        for (std::size_t left = count; left > 0;) {
            const std::size_t n = std::min(left, piece.size());
            out.write(piece.data(), static_cast<std::streamsize>(n));
            left -= n;
        }
    }
    out << tail;
    return path;
}

// Loads `path` over and over; the file must give wpm 41.
void load(benchmark::State& state, const fs::path& path) {
    ::setenv("CLATTERBOX_CONFIG", path.c_str(), 1);
    const double before = peak_rss_mib();
    for (auto _ : state) {
        const Settings s = load_settings();
        if (s.wpm != 41.0f) {
            state.SkipWithError("the file did not load");
            break;
        }
        benchmark::DoNotOptimize(s);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * FILE_BYTES));
    state.counters["peak_rss_MiB"] = peak_rss_mib();
    state.counters["rss_growth_MiB"] = peak_rss_mib() - before;
    fs::remove(path);
}

void BM_LoadWhiteSpace(benchmark::State& state) {
    load(state, write_file("spaces", R"({"wpm": 41})", {{' ', 0}}, ""));
}

void BM_LoadLongUnknownString(benchmark::State& state) {
    load(state, write_file("string", R"({"n": ")", {{'x', 0}}, R"(", "wpm": 41})"));
}

void BM_LoadLongUnknownKey(benchmark::State& state) {
    load(state, write_file("key", R"({")", {{'k', 0}}, R"(": 1, "wpm": 41})"));
}

void BM_LoadLongNumber(benchmark::State& state) {
    load(state, write_file("number", R"({"wpm": 41.)", {{'0', 0}}, "}"));
}

// Nesting is the one thing kept: one bit per open bracket (50 million here, 6 MB), to check
// that every bracket is closed by its own kind.
void BM_LoadDeepNesting(benchmark::State& state) {
    const std::size_t depth = 49'999'000;
    load(state, write_file("nesting", R"({"n": )", {{'[', depth}, {']', depth}, {' ', 0}},
                           R"(, "wpm": 41})"));
}

// The nesting case last: it is the only one expected to raise the peak.
BENCHMARK(BM_LoadWhiteSpace)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_LoadLongUnknownString)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_LoadLongUnknownKey)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_LoadLongNumber)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_LoadDeepNesting)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace clatterbox

BENCHMARK_MAIN();
