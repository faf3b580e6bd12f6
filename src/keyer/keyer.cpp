// The Keyer's queue, tape, marks and window-facing operations; the sample sequencer is in
// render.cpp.
#include "keyer/keyer.h"

#include <cmath>

#include "keyer/morse.h"

namespace clatterbox {

Keyer::Keyer(std::uint32_t sample_rate) : marks_(MARK_LIMIT), sample_rate_(sample_rate) {
    tape_.reserve(TAPE_LIMIT + 1);
    elements_.reserve(MAX_ELEMENTS);
}

template <class F>
void Keyer::for_newest_marks(F&& f) noexcept {
    const std::uint64_t oldest = marks_placed_ > MARK_LIMIT ? marks_placed_ - MARK_LIMIT : 0;
    for (std::uint64_t id = marks_placed_; id > oldest; --id) {
        if (!f(marks_[(id - 1) % MARK_LIMIT])) {
            return;
        }
    }
}

void Keyer::set_params(const KeyerParams& params) noexcept {
    params_ = params;
}

std::size_t Keyer::enqueue(std::span<const char32_t> chars) noexcept {
    const std::size_t n = queue_.append(chars.data(), chars.size());
    for (std::size_t i = 0; i < n; ++i) {
        counts_.add(chars[i]);
    }
    return n;
}

void Keyer::take_back(std::size_t n) noexcept {
    for (; n > 0 && !queue_.empty(); --n) {
        counts_.remove(queue_.back());
        queue_.pop_back();
    }
    // A mark behind characters taken back now stands behind what is left of them: a message cut
    // short from its end is answered once the rest has been keyed, at once when nothing is left.
    const std::uint64_t end = left_ + waiting();
    for_newest_marks([&](Mark& m) {
        if (m.behind <= end) {
            return false;
        }
        m.behind = end;
        return true;
    });
}

std::optional<char32_t> Keyer::last_char() const noexcept {
    if (!queue_.empty()) {
        return queue_.back();
    }
    if (current_) {
        return current_->ch;
    }
    if (!tape_.empty()) {
        return tape_.back();
    }
    return std::nullopt;
}

void Keyer::stop() noexcept {
    ++stops_;
    // Every mark not yet reached is cut off by this stop; older ones were reached or cut before.
    for_newest_marks([&](Mark& m) {
        if (m.stop != 0 || m.behind <= left_) {
            return false;
        }
        m.stop = stops_;
        return true;
    });
    left_ += waiting();
    queue_.clear();
    counts_ = SendCounts{};
    std::optional<CurrentChar> cut = current_;
    current_.reset();
    if (cut) {
        // A character cut off halfway stands on the tape like a sent one.
        append_to_tape(cut->ch);
    }
    elements_.clear();
    element_index_ = 0;
    samples_left_ = 0;
    // The tail counts from here (a lead cut short included). Text that comes within it waits a
    // lead of its own: the keying may have let PTT go at the stop.
    lead_left_ = 0;
    quiet_ = 0;
    relead_ = ptt_on_;
}

void Keyer::set_ptt(std::optional<PttTiming> timing) noexcept {
    if (!timing) {
        ptt_.reset();
        ptt_on_ = false;
        lead_left_ = 0;
        quiet_ = 0;
        return;
    }
    // Rounded as the elements are, but a lead or tail may be no frame at all.
    auto frames = [&](float seconds) -> std::uint64_t {
        return std::round(seconds * static_cast<float>(sample_rate_)) > 0.0f
                   ? samples_for(seconds, sample_rate_)
                   : 0;
    };
    ptt_ = PttFrames{frames(timing->lead_seconds), frames(timing->tail_seconds)};
}

std::uint64_t Keyer::frames_unchanged() const noexcept {
    if (current_) {
        // In the last gap the tail may end first.
        return ptt_ && in_tail() ? std::min(samples_left_, tail_left()) : samples_left_;
    }
    if (lead_left_ > 0) {
        return lead_left_;
    }
    if (could_start()) {
        return 0;
    }
    if (ptt_on_) {
        return tail_left();  // then the frame that turns PTT off
    }
    return UINT64_MAX;
}

void Keyer::toggle_pause() noexcept {
    paused_ = !paused_;
}

bool Keyer::is_busy() const noexcept {
    return current_.has_value() || !queue_.empty();
}

KeyerView Keyer::view(std::uint64_t tape_from) const noexcept {
    KeyerView v;
    view_into(tape_from, v);
    return v;
}

void Keyer::view_into(std::uint64_t tape_from, KeyerView& out,
                      std::size_t queue_ends) const noexcept {
    std::size_t from =
        tape_from < tape_.size() ? static_cast<std::size_t>(tape_from) : tape_.size();
    out.tape_tail.assign(tape_.begin() + static_cast<std::ptrdiff_t>(from), tape_.end());
    out.current = current_;
    const std::size_t n = queue_.size();
    if (queue_ends >= (n + 1) / 2) {  // both ends together hold it all
        queue_.copy_to(out.queued);
        out.queued_back.clear();
    } else {
        queue_.copy_to(0, queue_ends, out.queued);
        queue_.copy_to(n - queue_ends, queue_ends, out.queued_back);
    }
    out.queued_total = n;
    out.queued_counts = counts_;
    out.paused = paused_;
    out.element_seconds = 0;
    if (current_ && element_index_ < elements_.size()) {
        const std::uint64_t rendered = elements_[element_index_].samples - samples_left_;
        out.element_seconds = static_cast<float>(rendered) / static_cast<float>(sample_rate_);
    }
}

std::uint64_t Keyer::place_mark() noexcept {
    const std::uint64_t id = marks_placed_++;
    marks_[id % MARK_LIMIT] = Mark{id, left_ + waiting(), 0};
    return id;
}

std::optional<MarkState> Keyer::mark_state(std::uint64_t mark) const noexcept {
    const Mark& m = marks_[mark % MARK_LIMIT];
    if (mark >= marks_placed_ || m.id != mark) {
        return std::nullopt;
    }
    if (m.stop != 0) {
        return MarkState{true, m.stop};
    }
    return MarkState{left_ >= m.behind, 0};
}

void Keyer::append_to_tape(char32_t ch) noexcept {
    tape_.push_back(ch);
    if (tape_.size() > TAPE_LIMIT) {
        tape_.erase(tape_.begin(), tape_.begin() + static_cast<std::ptrdiff_t>(TAPE_TRIM));
    }
}

}  // namespace clatterbox
