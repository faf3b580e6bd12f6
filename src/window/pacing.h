// The window shell's frame pacing: when the next frame is due, how long to wait for it, and whether
// a frame's picture needs showing. No window and no toolkit here: the shell reports what happened
// and when, and asks.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace clatterbox {

// Input is answered with at least this many frames, for what ImGui shows one frame late
// (tooltips, a window fitting its new contents, a scroll following its end).
inline constexpr int FRAMES_AFTER_INPUT = 2;

// Frames are drawn only when something asks for one, never faster than the display refreshes,
// and a picture equal to the one before it is not shown again. A change of the key gets a frame
// of its own at its instant, even within a refresh of the last frame: any frame that would come
// less than a refresh (or a picture's time to the screen, if longer) before it waits for it
// instead, input too, since it would hold the key's frame back by up to that much; the key's
// frame answers it. Window thread only.
class FramePacer {
  public:
    using Clock = std::chrono::steady_clock;

    // `refresh`: the display's refresh interval, the least time between two frames.
    explicit FramePacer(Clock::duration refresh);

    // What happened since the last frame.
    void repaint_requested();  // request_repaint, delivered to the window thread
    void input_came();         // keyboard, pointer or window event
    // The window was exposed, resized or restored: the next picture is shown even when it equals
    // the last one, which the window may no longer hold. Asks for no frame by itself.
    void window_uncovered();

    // When the next frame is due: none while nothing asks for one (wait for the next event);
    // Clock::time_point::min() for at once before the first frame.
    std::optional<Clock::time_point> due() const;

    // How far ahead of a frame's instant its picture is seen: the time the recent pictures took
    // to reach the screen. A change of the key has a frame of its own at its instant (`due`), so
    // no part of a refresh comes into it.
    Clock::duration shown_ahead() const;

    // The frame run at `at` has been built: `picture` is the fingerprint of its draw data,
    // `next_frame_in` the frame's own request for a timed frame (replacing any earlier one),
    // `key_change_in` when the key shown next changes (a frame exactly then).
    // Returns whether to show the picture: it is the first, it differs from the last frame's, or
    // the window was uncovered.
    bool frame_built(Clock::time_point at, std::uint64_t picture,
                     std::optional<Clock::duration> next_frame_in,
                     std::optional<Clock::duration> key_change_in = std::nullopt);

    // A shown picture reached the screen `took` after its frame's instant.
    void picture_shown(Clock::duration took);

  private:
    Clock::duration refresh_;
    bool want_frame_ = true;  // the first picture
    int extra_frames_ = FRAMES_AFTER_INPUT;
    bool force_show_ = true;
    std::optional<Clock::time_point> deadline_;      // the frame's own timed request
    std::optional<Clock::time_point> key_deadline_;  // the key's next change
    std::optional<Clock::time_point> last_frame_;
    std::optional<std::uint64_t> last_picture_;
    Clock::duration picture_delay_{};
};

// How long to wait for an event before the frame `due` at `now`: none when no frame is due (until
// an event comes), zero when it is due, else whole milliseconds rounded up, so that the frame is
// never drawn early and the wait never ends just short of it.
std::optional<std::chrono::milliseconds> wait_before(
    std::optional<FramePacer::Clock::time_point> due, FramePacer::Clock::time_point now);

}  // namespace clatterbox
