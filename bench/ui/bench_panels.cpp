// Per-frame cost of the panels' own code (controls, status line, cards, tape) with a full tape of
// 20000 sent characters and a long queue, in a headless ImGui context; at scale 2 (a display set
// to 200 %) also the conversion of the frame to pixels. The frame's Keyer copy and ImGui's
// NewFrame/Render are outside the timed part.
#include <benchmark/benchmark.h>
#include <imgui.h>

#include <time.h>

#include <chrono>
#include <memory>

#include "ui/app.h"
#include "ui/panels.h"
#include "ui/scale.h"

namespace clatterbox {
namespace {

// A typed text of words of varied length, as pasted prose would be.
std::vector<char32_t> text_of(std::size_t n) {
    static constexpr char32_t WORDS[] =
        U"THE QUICK BROWN FOX JUMPS OVER 13 LAZY DOGS, AND 7 MORE. ";
    constexpr std::size_t LEN = sizeof(WORDS) / sizeof(WORDS[0]) - 1;
    std::vector<char32_t> text(n);
    for (std::size_t i = 0; i < n; ++i) {
        text[i] = WORDS[i % LEN];
    }
    return text;
}

double thread_seconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

struct Headless {
    Headless() {
        context = ImGui::CreateContext();
        ImGuiIO& io = ImGui::GetIO();
        io.IniFilename = nullptr;
        io.DisplaySize = ImVec2(1080, 720);
        io.DeltaTime = 0.015f;
        unsigned char* pixels = nullptr;
        int w = 0, h = 0;
        io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
        select_dark_theme();
        app = std::make_unique<App>(SoundStatus{SoundSilent{"benchmark"}}, KeyerHandle::make(8000),
                                    Settings{});
    }
    ~Headless() {
        app.reset();
        ImGui::DestroyContext(context);
    }
    ImGuiContext* context;
    std::unique_ptr<App> app;
};

// The frame's windows as the shell lays them out, with the four panels inside. Returns the time
// spent in the panels' windows, without NewFrame and Render, as this thread's CPU time so that
// other work on the machine does not count.
double draw_panels(App& app, const KeyerView& view, float scale = 1.0f) {
    // 1080 x 720 points, in pixels at the scale, as the window shell begins a frame.
    begin_scaled_frame(ImGui::GetIO(), scale, ImVec2(1080 * scale, 720 * scale),
                       ImVec2(1080 * scale, 720 * scale));
    ImGui::NewFrame();
    const double start = thread_seconds();
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(1080, 90));
    ImGui::Begin("##top", nullptr, ImGuiWindowFlags_NoDecoration);
    draw_controls(app, view);
    ImGui::End();
    ImGui::SetNextWindowPos(ImVec2(0, 690));
    ImGui::SetNextWindowSize(ImVec2(1080, 30));
    ImGui::Begin("##bottom", nullptr, ImGuiWindowFlags_NoDecoration);
    draw_status_line(app, view);
    ImGui::End();
    ImGui::SetNextWindowPos(ImVec2(0, 90));
    ImGui::SetNextWindowSize(ImVec2(1080, 600));
    ImGui::Begin("##central", nullptr, ImGuiWindowFlags_NoDecoration);
    draw_cards(app, view);
    draw_tape(app, view);
    ImGui::End();
    const double end = thread_seconds();
    ImGui::Render();
    const double convert_start = thread_seconds();
    to_pixels(*ImGui::GetDrawData());
    return end - start + (thread_seconds() - convert_start);
}

// The frame's view with a full tape, K being sent and `waiting` characters queued.
KeyerView full_view(std::size_t waiting) {
    KeyerView view;
    view.tape_tail = text_of(20000);
    view.current = CurrentChar{U'K', 1, true, false};
    // The queue as the frame copies it from the Keyer: whole, or its two ends when long (the
    // ends that frame.cpp takes for a 1080 x 720 display).
    Keyer keyer(8000);
    keyer.enqueue(text_of(waiting));
    KeyerView copy;
    keyer.view_into(0, copy, (1080 / 24 + 2) * (720 / 56 + 2) * 2);
    view.queued = std::move(copy.queued);
    view.queued_back = std::move(copy.queued_back);
    view.queued_total = copy.queued_total;
    view.queued_counts = copy.queued_counts;
    return view;
}

void run_frames(benchmark::State& state, float scale) {
    Headless headless;
    const KeyerView view = full_view(static_cast<std::size_t>(state.range(0)));
    // Two frames first, so the tape's scroll area has settled at its end.
    for (int i = 0; i < 2; ++i) {
        draw_panels(*headless.app, view, scale);
    }
    for (auto _ : state) {
        state.SetIterationTime(draw_panels(*headless.app, view, scale));
    }
    state.counters["waiting"] = static_cast<double>(view.queued_total);
    state.counters["scale"] = scale;
}

void BM_PanelsPerFrame(benchmark::State& state) {
    run_frames(state, 1.0f);
}
BENCHMARK(BM_PanelsPerFrame)
    ->Arg(0)
    ->Arg(100000)
    ->Arg(1000000)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

// At 200 %: the same frame drawn in points and turned into pixels (goal: under 2 ms).
void BM_PanelsPerFrameAtScale2(benchmark::State& state) {
    run_frames(state, 2.0f);
}
BENCHMARK(BM_PanelsPerFrameAtScale2)->Arg(100000)->Unit(benchmark::kMillisecond)->UseManualTime();

}  // namespace
}  // namespace clatterbox

BENCHMARK_MAIN();
