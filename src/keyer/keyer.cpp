// The Keyer's queue, tape, marks and window-facing operations; the sample sequencer is in
// render.cpp.
#include "keyer/keyer.h"

#include <algorithm>
#include <array>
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

namespace {

constexpr float SPEED_MIN = 5.0f;
constexpr float SPEED_MAX = 50.0f;

int clamp_weighting(int weighting) noexcept {
    return std::clamp(weighting, WEIGHTING_MIN, WEIGHTING_MAX);
}

}  // namespace

void Keyer::set_params(const KeyerParams& params) noexcept {
    // Only a change overrides what the queue's items set: the window hands its controls over
    // every frame. Such a change applies to all not yet keyed, past the items queued so far.
    if (!(params.wpm == params_.wpm)) {
        speed_ = params.wpm;
        speed_void_before_ = back_place();
    }
    if (params.weighting != params_.weighting) {
        weighting_ = clamp_weighting(params.weighting);
        weighting_void_before_ = back_place();
    }
    params_ = params;
}

bool Keyer::set_params_from_here(const KeyerParams& params) noexcept {
    const bool new_speed = !(params.wpm == params_.wpm);
    const bool new_weighting = params.weighting != params_.weighting;
    if (queue_.empty()) {
        // Nothing waits: in force from the next character, as the items would be.
        if (new_speed) {
            speed_ = params.wpm;
        }
        if (new_weighting) {
            weighting_ = clamp_weighting(params.weighting);
        }
    } else {
        // Whole words per minute, as the items carry them (not a number: the slowest).
        const float wpm = params.wpm >= SPEED_MIN ? std::min(params.wpm, SPEED_MAX) : SPEED_MIN;
        const char32_t speed = speed_item(static_cast<int>(std::lround(wpm)));
        const char32_t weighting = weighting_item(params.weighting);
        // An item of the same kind at the queue's back (among its last two setting items, not
        // voided) is taken over in place: nothing keyed comes between, so the new one alone
        // counts, and a logger's stream of requests while text waits takes no more room.
        const auto in_place = [&](auto&& of_kind, std::uint64_t void_before) -> std::size_t {
            for (std::size_t i = 0; i < 2 && i < queue_.size(); ++i) {
                const char32_t entry = queue_.back(i);
                if (!speed_of(entry) && !weighting_of(entry)) {
                    break;
                }
                if (of_kind(entry) && back_place() - 1 - i >= void_before) {
                    return i;
                }
            }
            return SIZE_MAX;
        };
        const std::size_t speed_at =
            new_speed
                ? in_place([](char32_t e) { return speed_of(e).has_value(); }, speed_void_before_)
                : SIZE_MAX;
        const std::size_t weighting_at =
            new_weighting ? in_place([](char32_t e) { return weighting_of(e).has_value(); },
                                     weighting_void_before_)
                          : SIZE_MAX;
        std::array<char32_t, 2> appended{};
        std::size_t n = 0;
        if (new_speed && speed_at == SIZE_MAX) {
            appended[n++] = speed;
        }
        if (new_weighting && weighting_at == SIZE_MAX) {
            appended[n++] = weighting;
        }
        if (queue_.room() < n) {
            return false;
        }
        if (speed_at != SIZE_MAX) {
            queue_.set_back(speed_at, speed);
        }
        if (weighting_at != SIZE_MAX) {
            queue_.set_back(weighting_at, weighting);
        }
        // Behind a character or a timed item, so nothing is taken into force here.
        queue_.append(appended.data(), n);
        queued_items_ += n;
    }
    params_ = params;
    return true;
}

std::size_t Keyer::enqueue(std::span<const char32_t> chars) noexcept {
    const std::size_t n = queue_.append(chars.data(), chars.size());
    std::size_t items = 0;
    std::size_t last = n;  // the last character among those appended, if any
    for (std::size_t i = 0; i < n; ++i) {
        if (is_setting_item(chars[i])) {
            ++items;
        } else {
            counts_.add(chars[i]);
            last = i;
        }
    }
    queued_items_ += items;
    if (last < n) {
        last_queued_char_ = chars[last];
    }
    take_front_settings();
    return n;
}

void Keyer::pop_front_entry() noexcept {
    const char32_t front = queue_.front();
    queue_.pop_front();
    if (is_setting_item(front)) {
        --queued_items_;
    } else {
        counts_.remove(front);
    }
}

void Keyer::pop_back_entry() noexcept {
    const char32_t back = queue_.back();
    queue_.pop_back();
    if (is_setting_item(back)) {
        --queued_items_;
    } else {
        counts_.remove(back);
    }
}

void Keyer::take_front_settings() noexcept {
    while (!queue_.empty()) {
        const char32_t item = queue_.front();
        const std::uint64_t place = front_place();
        if (const std::optional<int> wpm = speed_of(item)) {
            if (place >= speed_void_before_) {
                speed_ = std::clamp(static_cast<float>(*wpm), SPEED_MIN, SPEED_MAX);
            }
        } else if (const std::optional<int> weighting = weighting_of(item)) {
            if (place >= weighting_void_before_) {
                weighting_ = *weighting;
            }
        } else {
            return;
        }
        pop_front_entry();
        if (current_) {
            ++taken_ahead_;
        } else {
            ++left_;
        }
    }
}

Timing Keyer::timing_in_force() const noexcept {
    // With Farnsworth spacing the overall speed stays at most base effective_wpm; without, it is
    // the character speed. With no item in force this is timing_for(wpm, effective_wpm) exactly.
    const float effective =
        params_.effective_wpm < params_.wpm ? std::min(params_.effective_wpm, speed_) : speed_;
    return timing_for(speed_, effective);
}

void Keyer::take_back(std::size_t n) noexcept {
    std::size_t taken = 0;
    while (n > 0 && queue_has_char()) {
        if (!is_setting_item(queue_.back())) {
            --n;
            ++taken;
        }
        pop_back_entry();
    }
    if (taken > 0) {
        while (queue_has_char() && is_setting_item(queue_.back())) {
            pop_back_entry();
        }
        if (queue_has_char()) {
            last_queued_char_ = queue_.back();
        }
    }
    // Places taken back are given again: items queued into them come after any set_params.
    speed_void_before_ = std::min(speed_void_before_, back_place());
    weighting_void_before_ = std::min(weighting_void_before_, back_place());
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
    if (queue_has_char()) {
        return last_queued_char_;
    }
    if (current_ && !is_setting_item(current_item_)) {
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
    taken_ahead_ = 0;
    queue_.clear();
    queued_items_ = 0;
    counts_ = SendCounts{};
    // What the queue's items set goes with them: the next text starts at the settings as set.
    speed_ = params_.wpm;
    weighting_ = clamp_weighting(params_.weighting);
    std::optional<CurrentChar> cut = current_;
    current_.reset();
    if (cut && !is_setting_item(current_item_)) {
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
    out.queued_total = n - queued_items_;
    out.queued_copied_items = 0;
    if (queued_items_ > 0) {
        // Only the copied stretches: a long queue's middle is never read under the lock.
        for (const std::vector<char32_t>* copied : {&out.queued, &out.queued_back}) {
            for (const char32_t ch : *copied) {
                out.queued_copied_items += is_setting_item(ch) ? 1 : 0;
            }
        }
    }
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
