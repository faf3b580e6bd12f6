// Frame pacing: a frame is due when asked for, but never sooner than one refresh after the last.
#include "main/pacing.h"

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
    std::optional<Clock::time_point> due;
    if (want_frame_ || extra_frames_ > 0) {
        due = Clock::time_point::min();
    } else if (deadline_ && key_deadline_) {
        due = std::min(*deadline_, *key_deadline_);
    } else if (deadline_) {
        due = deadline_;
    } else {
        due = key_deadline_;
    }
    if (due && last_frame_) {
        due = std::max(*due, *last_frame_ + refresh_);
        // A frame less than a refresh before the key's change would hold the change's own frame
        // back: it waits for the change instead, unless it answers input.
        if (key_deadline_ && extra_frames_ == 0 && *due < *key_deadline_ &&
            *key_deadline_ - *due < refresh_) {
            due = key_deadline_;
        }
    }
    return due;
}

FramePacer::Clock::duration FramePacer::shown_ahead() const {
    return picture_delay_ + refresh_ / 2;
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
