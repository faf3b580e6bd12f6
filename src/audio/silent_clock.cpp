// The silent clock's catch-up pass and its thread, detached or owned.
#include "audio/silent_clock.h"

#include <chrono>
#include <cmath>
#include <limits>
#include <span>
#include <stop_token>
#include <thread>
#include <utility>

#include "audio/locked_render.h"

namespace clatterbox {

std::uint64_t silent_clock_target(double elapsed_seconds, std::uint32_t rate) noexcept {
    const double frames = elapsed_seconds * static_cast<double>(rate);
    if (!(frames > 0.0)) {  // negative, zero or NaN
        return 0;
    }
    // 2^64 as a double; anything at or beyond it saturates.
    if (frames >= 18446744073709551616.0) {
        return std::numeric_limits<std::uint64_t>::max();
    }
    return static_cast<std::uint64_t>(frames);
}

SilentClock::SilentClock(KeyerHandle keyer, std::shared_ptr<const RepaintRequest> request_repaint)
    : keyer_(std::move(keyer)), request_repaint_(std::move(request_repaint)) {}

SilentClock::SilentClock(KeyerHandle keyer, std::shared_ptr<const RepaintRequest> request_repaint,
                         std::uint32_t rate, std::shared_ptr<HeardTimeline> heard)
    : keyer_(std::move(keyer)),
      request_repaint_(std::move(request_repaint)),
      rate_(rate),
      heard_(std::move(heard)),
      ahead_frames_(heard_ ? static_cast<std::uint64_t>(SILENT_CLOCK_AHEAD.count()) * rate / 1000
                           : 0) {}

void SilentClock::pass(double elapsed_seconds, HeardTimeline::Clock::time_point now) {
    std::uint64_t target = silent_clock_target(elapsed_seconds, rate_);
    target = target > UINT64_MAX - ahead_frames_ ? UINT64_MAX : target + ahead_frames_;
    // Each run is stamped as handed over when its last frame fell due, `now` less the frames
    // after it: this clock never loses time, so the first runs of a pass that comes late must
    // not look to the timeline like an output that stalled.
    bool ask = false;
    silent_clock_catch_up(samples_run_, target, [&](std::size_t n) {
        const double after = static_cast<double>(target - (samples_run_ + n)) / rate_;
        const HeardTimeline::Clock::time_point due =
            now - std::chrono::duration_cast<HeardTimeline::Clock::duration>(
                      std::chrono::duration<double>(after));
        const RenderEnd end =
            render_locked(keyer_, heard_.get(), std::span<float>(buffer_.data(), n), 1, due);
        rest_.rendered(n, end.silent);
        ask = ask || end.changed || end.busy != was_busy_;
        was_busy_ = end.busy;
        return end.busy;
    });
    // Outside the lock: an idle pass asks for nothing.
    if (ask && request_repaint_ && *request_repaint_) {
        (*request_repaint_)();
    }
}

void SilentClock::rest(const std::stop_token& stop) {
    // The stop is asked for on the owner's thread, which then waits for this one: the callback
    // runs there and takes the Keyer's lock, so that the rest asks again and sees it.
    const std::stop_callback wake(stop, [this] { keyer_.with_lock([](Keyer&) noexcept {}); });
    while (!rest_while_silent(
        keyer_, [&] { return stop.stop_requested(); }, std::chrono::hours(1))) {
    }
}

namespace {

// The clock loop: sleeps, then catches up to the time elapsed since it started, until asked to
// stop (a detached clock never is). After REST_AFTER of silence it rests until the Keyer changes.
void run_clock(std::stop_token stop, SilentClock clock) {
    auto start = std::chrono::steady_clock::now();
    // Ahead from the start: without this first pass, what is queued before the first sleep ends
    // would be rendered for instants already past, and a key line would learn of it late.
    clock.pass(0.0, start);
    while (!stop.stop_requested()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(SILENT_CLOCK_SLEEP_MS));
        const auto now = std::chrono::steady_clock::now();
        const std::chrono::duration<double> elapsed = now - start;
        clock.pass(elapsed.count(), now);
        if (clock.rest_due()) {
            clock.rest(stop);
            // The pace goes on from the last pass: the rest itself is not owed in frames, and
            // what was rendered ahead then is still ahead of the new start (what woke the rest
            // is heard that much after the wake, as text queued at a pass would be).
            start += std::chrono::steady_clock::now() - now;
        }
    }
}

}  // namespace

void continue_on_silent_clock(KeyerHandle keyer, std::shared_ptr<const RepaintRequest> repaint,
                              std::uint32_t rate, std::shared_ptr<HeardTimeline> heard) {
    // Detached, as the clock that starts without sound; a failure to create it ends the program.
    std::thread(run_clock, std::stop_token{},
                SilentClock(std::move(keyer), std::move(repaint), rate, std::move(heard)))
        .detach();
}

SilentClockStart start_silent_clock(RepaintRequest request_repaint) {
    KeyerHandle keyer = KeyerHandle::make(SILENT_CLOCK_RATE);
    auto repaint = std::make_shared<const RepaintRequest>(std::move(request_repaint));
    auto heard = std::make_shared<HeardTimeline>(
        SILENT_CLOCK_RATE, std::chrono::duration<double>(SILENT_CLOCK_AHEAD).count());
    // The thread holds its own handles to the Keyer and the timeline, so they outlive every
    // other holder while the process runs. Detached: nothing stops it; it ends with the process.
    // A failure to create it throws std::system_error, which the caller does not catch: the
    // program ends.
    std::thread(run_clock, std::stop_token{}, SilentClock(keyer, repaint, SILENT_CLOCK_RATE, heard))
        .detach();
    return SilentClockStart{std::move(keyer), std::move(heard)};
}

SilentClockThread::SilentClockThread(SilentClock clock, std::uint32_t rate,
                                     std::shared_ptr<HeardTimeline> heard)
    : rate_(rate), heard_(std::move(heard)), thread_(run_clock, std::move(clock)) {}

}  // namespace clatterbox
