// The silent clock: when there is no sound, a thread of its own runs the sequencer at
// SILENT_CLOCK_RATE in real time and throws the samples away. The catch-up pass is separate from
// the thread and takes the elapsed time as an argument, so tests drive it without sleeping.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <thread>

#include "audio/rest.h"
#include "audio/sound.h"
#include "keyer/heard_time.h"
#include "keyer/keyer.h"

namespace clatterbox {

inline constexpr std::size_t SILENT_CLOCK_RUN = 512;  // frames per lock hold at most
inline constexpr int SILENT_CLOCK_SLEEP_MS = 5;
// How far a clock with a heard timeline renders ahead of real time, that timeline's latency: the
// keying thread learns of each change of the lines before it is due, the window still shows the
// present.
inline constexpr std::chrono::milliseconds SILENT_CLOCK_AHEAD{20};

// Frames due after `elapsed_seconds`: truncated; negative or NaN gives 0, beyond the range the
// largest count.
std::uint64_t silent_clock_target(double elapsed_seconds,
                                  std::uint32_t rate = SILENT_CLOCK_RATE) noexcept;

// Runs `run(n)` for runs of at most SILENT_CLOCK_RUN frames until `samples_run` reaches `target`.
// `run` renders n frames under one lock hold and returns is_busy. Returns whether any run ended
// busy.
template <class Run>
bool silent_clock_catch_up(std::uint64_t& samples_run, std::uint64_t target, Run&& run) {
    bool busy = false;
    while (samples_run < target) {
        const std::uint64_t left = target - samples_run;
        const std::size_t n =
            left < SILENT_CLOCK_RUN ? static_cast<std::size_t>(left) : SILENT_CLOCK_RUN;
        if (run(n)) {
            busy = true;
        }
        samples_run += n;
    }
    return busy;
}

// The clock's state: owned by its thread alone (or by a test).
class SilentClock {
  public:
    SilentClock(KeyerHandle keyer, std::shared_ptr<const RepaintRequest> request_repaint);
    // A clock for a Keyer made for `rate` that renders through `heard`, SILENT_CLOCK_AHEAD ahead
    // of real time (the timeline's latency is that much: the window shows the present, the
    // keying thread reads the lines ahead). The clock of start_silent_clock, and the one that
    // takes over when an output is lost.
    SilentClock(KeyerHandle keyer, std::shared_ptr<const RepaintRequest> request_repaint,
                std::uint32_t rate, std::shared_ptr<HeardTimeline> heard);

    // One pass after a sleep: catches the Keyer up to `elapsed_seconds` since the clock started
    // (and SILENT_CLOCK_AHEAD more with a heard timeline), then asks for a repaint if a run
    // marked a change the window shows or the Keyer stopped or started being busy (RenderEnd).
    // No allocation.
    void pass(double elapsed_seconds,
              HeardTimeline::Clock::time_point now = HeardTimeline::Clock::time_point{});

    std::uint64_t samples_run() const noexcept { return samples_run_; }

    // The passes have rendered nothing but silence for REST_AFTER (audio/rest.h).
    bool rest_due() const noexcept { return rest_.due(); }
    // Blocks the clock's thread while the Keyer renders only silence, until it changes or `stop`
    // is asked for (the owner's destructor). The caller moves its start on by the time spent
    // here: the frames not rendered meanwhile are not due.
    void rest(const std::stop_token& stop);

  private:
    KeyerHandle keyer_;
    std::shared_ptr<const RepaintRequest> request_repaint_;
    std::uint32_t rate_ = SILENT_CLOCK_RATE;
    std::shared_ptr<HeardTimeline> heard_;  // guarded by the Keyer's lock
    std::uint64_t ahead_frames_ = 0;        // SILENT_CLOCK_AHEAD at `rate_` with `heard_`
    std::uint64_t samples_run_ = 0;
    bool was_busy_ = false;  // at the end of the last run
    RestCount rest_{rate_};
    std::array<float, SILENT_CLOCK_RUN> buffer_{};  // zero-filled once; never read
};

// A clock thread that an owner stops: destroying it asks the thread to stop and waits for it,
// which takes at most one sleep and one pass (a rest ends at once). For a sound that is replaced at
// run time (another output chosen), so that only one thread ever renders the Keyer.
class SilentClockThread {
  public:
    // Starts the thread on `clock`, which renders a Keyer made for `rate` and marks `heard` (may
    // be null). A failure to create the thread throws std::system_error.
    SilentClockThread(SilentClock clock, std::uint32_t rate, std::shared_ptr<HeardTimeline> heard);
    SilentClockThread(const SilentClockThread&) = delete;
    SilentClockThread& operator=(const SilentClockThread&) = delete;
    ~SilentClockThread() = default;  // the jthread asks its loop to stop, then joins

    std::uint32_t rate() const noexcept { return rate_; }
    const std::shared_ptr<HeardTimeline>& heard() const noexcept { return heard_; }

  private:
    std::uint32_t rate_;
    std::shared_ptr<HeardTimeline> heard_;
    std::jthread thread_;  // last: it starts once the fields above are set
};

// Starts the detached clock thread for a Keyer that already exists, made for `rate` (the lost
// output's rate, so the Keyer's timing stays as it was), rendering through `heard`, whose latency
// the caller has set to SILENT_CLOCK_AHEAD. Any thread.
void continue_on_silent_clock(KeyerHandle keyer, std::shared_ptr<const RepaintRequest> repaint,
                              std::uint32_t rate, std::shared_ptr<HeardTimeline> heard);

}  // namespace clatterbox
