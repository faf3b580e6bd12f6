// How a stop request from outside reaches clatterbox-send's run and its WAV writer.
#pragma once

#include <atomic>

namespace clatterbox {

// A request to stop from outside the run: Ctrl+C or SIGTERM (on Windows also Ctrl+Break and
// closing the console). `request` is safe in a signal handler: lock-free atomics only.
class SendInterrupt {
  public:
    // Records the first request. True when the run has not begun its work yet (it is reading the
    // whole text for a file, starting the sound, or waiting for the first text on standard
    // input): nothing has been keyed that needs tidying, so the caller may end the process at
    // once; a read that is waiting for input, or a sound server slow to set up a stream, would
    // otherwise hold the program.
    bool request(int signal) noexcept {
        int none = 0;
        signal_.compare_exchange_strong(none, signal);
        int reading = READING;
        return phase_.compare_exchange_strong(reading, ENDED);
    }
    // The signal of the first request, 0 while there is none.
    int requested() const noexcept { return signal_.load(); }
    // Called by the run once its sound has started and its text is in (from standard input, the
    // first of it). False when a request came first.
    bool begin_work() noexcept {
        int reading = READING;
        return phase_.compare_exchange_strong(reading, WORKING);
    }

  private:
    static_assert(std::atomic<int>::is_always_lock_free);
    enum : int { READING, WORKING, ENDED };
    std::atomic<int> signal_{0};
    std::atomic<int> phase_{READING};
};

}  // namespace clatterbox
