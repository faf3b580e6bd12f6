// Frame pacing: a frame is due when asked for, but never sooner than one refresh after the last,
// except the key's change, which has its frame at its instant.
#include "window/pacing.h"

#include <algorithm>

namespace clatterbox {

FramePacer::FramePacer(Clock::duration refresh) : refresh_(refresh) {}

void FramePacer::repaint_requested() {
    want_frame_ = true;
}

void FramePacer::input_came() {
    want_frame_ = true;
    extra_frames_ = FRAMES_AFTER_INPUT;
}

void FramePacer::window_uncovered() {
    force_show_ = true;
}

std::optional<FramePacer::Clock::time_point> FramePacer::due() const {
    // What the frames ask for, not sooner than a refresh after the last frame.
    std::optional<Clock::time_point> due;
    if (want_frame_ || extra_frames_ > 0) {
        due = Clock::time_point::min();
    } else {
        due = deadline_;
    }
    if (due && last_frame_) {
        due = std::max(*due, *last_frame_ + refresh_);
    }
    if (!key_deadline_) {
        return due;
    }
    // The key's change has its frame at its instant, even within a refresh of the last frame: a
    // frame held back to the refresh shows the key up to a refresh late. Any frame that would
    // start before the change but end after it (a refresh, or the time a picture takes to reach
    // the screen, whichever is longer) waits for the change instead, input too: it would hold the
    // change's frame back, and the change's frame answers whatever it would have answered.
    if (!due || *key_deadline_ <= *due ||
        *key_deadline_ - *due < std::max(refresh_, picture_delay_)) {
        return key_deadline_;
    }
    return due;
}

FramePacer::Clock::duration FramePacer::shown_ahead() const {
    return picture_delay_;
}

bool FramePacer::frame_built(Clock::time_point at, std::uint64_t picture,
                             std::optional<Clock::duration> next_frame_in,
                             std::optional<Clock::duration> key_change_in) {
    const bool changed = !last_picture_ || picture != *last_picture_;
    const bool show = changed || force_show_;
    last_picture_ = picture;
    force_show_ = false;
    last_frame_ = at;
    want_frame_ = false;
    if (extra_frames_ > 0) {
        --extra_frames_;
    }
    // A picture that changed may still be moving (a level sliding, a window fitting its
    // contents): look again one refresh later, until two frames in a row agree.
    if (changed) {
        want_frame_ = true;
    }
    deadline_.reset();
    if (next_frame_in) {
        deadline_ = at + *next_frame_in;
    }
    key_deadline_.reset();
    if (key_change_in) {
        key_deadline_ = at + *key_change_in;
    }
    return show;
}

void FramePacer::picture_shown(Clock::duration took) {
    // Smoothed over a few frames: one slow picture does not move the key's timing much.
    picture_delay_ += (took - picture_delay_) / 4;
}

std::optional<std::chrono::milliseconds> wait_before(
    std::optional<FramePacer::Clock::time_point> due, FramePacer::Clock::time_point now) {
    if (!due) {
        return std::nullopt;
    }
    if (*due <= now) {
        return std::chrono::milliseconds(0);
    }
    return std::chrono::ceil<std::chrono::milliseconds>(*due - now);
}

}  // namespace clatterbox
