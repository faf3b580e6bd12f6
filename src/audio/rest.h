// The sound's rest when idle: once the Keyer has rendered nothing but silence for REST_AFTER, the
// thread that drives the sound (the audio callback or the silent clock) stops rendering and waits
// for the Keyer to change, so that the sound server's stream runs dry and costs next to nothing.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "keyer/keyer.h"

namespace clatterbox {

inline constexpr std::chrono::milliseconds REST_AFTER{3000};
// A resting stream wakes this often to hand its device one buffer of silence: SDL learns that a
// device was lost only from a buffer it hands over, and its report of a device removed meanwhile
// waits for the callback to return.
inline constexpr std::chrono::milliseconds REST_HEARTBEAT{1000};

// The frames rendered in silence since the last that was not; owned by the sound thread. A
// default count is never due: that sound never rests.
class RestCount {
  public:
    RestCount() = default;
    explicit RestCount(std::uint32_t rate) noexcept
        : due_frames_(static_cast<std::uint64_t>(REST_AFTER.count()) * rate / 1000) {}

    // After a render of `frames` that ended in silence until the Keyer changes, or not.
    void rendered(std::uint64_t frames, bool silent) noexcept {
        silent_frames_ = silent ? silent_frames_ + frames : 0;
    }
    bool due() const noexcept { return silent_frames_ >= due_frames_; }

  private:
    std::uint64_t due_frames_ = UINT64_MAX;
    std::uint64_t silent_frames_ = 0;
};

// Blocks the sound thread while the Keyer renders only silence (Keyer::silent_until_changed) and
// `ended()` is false, for `at_most` at the longest. Any with_lock call that changes that ends the
// rest: text queued, a tune, a key, the end of a pause. Whoever sets what `ended` reads must set
// it inside a with_lock call (rest_end), so the rest asks again. True when it returned because
// the Keyer changed or the rest was ended, false when the time ran out.
template <class Ended>
bool rest_while_silent(const KeyerHandle& keyer, Ended&& ended,
                       std::chrono::milliseconds at_most) noexcept {
    return !keyer.rest_while(
        [&](const Keyer& k) noexcept { return k.silent_until_changed() && !ended(); }, at_most);
}

// Ends the rest of a sound thread for good (its stream closes): `flag` is what its `ended` reads.
// Any thread but the sound thread; returns once the flag is set, not when the rest has ended.
inline void rest_end(const KeyerHandle& keyer, std::atomic<bool>& flag) noexcept {
    keyer.with_lock([&](Keyer&) noexcept { flag.store(true, std::memory_order_release); });
}

}  // namespace clatterbox
