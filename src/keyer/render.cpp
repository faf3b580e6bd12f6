// The sample sequencer: Keyer::render turns the Keyer's state into the enveloped sidetone, frame by
// frame, and moves the sending on. Runs on the sound thread with the Keyer's lock held by the
// caller.
#include <algorithm>
#include <cmath>

#include "keyer/keyer.h"
#include "keyer/morse.h"
#include "keyer/phase.h"

namespace clatterbox {

namespace {

constexpr float TWO_PI = 6.2831855f;
constexpr float PI = 3.1415927f;

}  // namespace

void Keyer::begin_element() noexcept {
    const Element& e = elements_[element_index_];
    current_->symbol = e.symbol;
    current_->key_down = e.key_down;
    if (e.key_down) {
        current_->is_dash = e.symbol < current_code_.size && current_code_.symbols[e.symbol] == '-';
    }
}

bool Keyer::start_next_char() noexcept {
    while (!queue_.empty()) {
        take_front_settings();
        if (queue_.empty()) {
            break;
        }
        const char32_t item = queue_.front();
        pop_front_entry();
        // Only sendable characters and items should ever be queued; one without elements is
        // skipped rather than played as nothing.
        build_elements_into(item, timing_in_force(), sample_rate_, elements_, weighting_);
        if (elements_.empty()) {
            ++left_;
            continue;
        }
        element_index_ = 0;
        samples_left_ = elements_[0].samples;
        current_item_ = item;
        const std::optional<Code> code = code_of(item);
        current_code_ = code ? *code : Code{};
        // A tune or a half space shows as a space being keyed.
        current_ = CurrentChar{is_setting_item(item) ? U' ' : item, 0, false, false};
        begin_element();
        // The settings right behind it are in force from the next character: taken now, the
        // queue's front is what that character will be.
        take_front_settings();
        return true;
    }
    return false;
}

float Keyer::next_target() noexcept {
    leading_ = false;
    if (ptt_ && in_tail() && quiet_ >= tail_) {
        ptt_on_ = false;  // the tail has passed since the last mark: this frame is off the air
    }
    const float target = next_frame_target();
    if (ptt_on_) {
        quiet_ = target > 0.0f ? 0 : quiet_ + 1;
    }
    return target;
}

float Keyer::next_frame_target() noexcept {
    if (samples_left_ > 0) {
        --samples_left_;
        return elements_[element_index_].key_down ? 1.0f : 0.0f;
    }
    if (current_) {
        if (element_index_ + 1 < elements_.size()) {
            ++element_index_;
            samples_left_ = elements_[element_index_].samples;
            begin_element();
            --samples_left_;
            return elements_[element_index_].key_down ? 1.0f : 0.0f;
        }
        // The last element has ended: the character is sent. The next one starts in this frame.
        char32_t ch = current_->ch;
        current_.reset();
        left_ += 1 + taken_ahead_;
        taken_ahead_ = 0;
        if (!is_setting_item(current_item_)) {
            append_to_tape(ch);
        }
    }
    if (ptt_) {
        return next_ptt_target();
    }
    if (paused_ || queue_.empty() || !start_next_char()) {
        return 0.0f;
    }
    --samples_left_;
    return elements_[0].key_down ? 1.0f : 0.0f;
}

float Keyer::next_ptt_target() noexcept {
    if ((!ptt_on_ || relead_) && could_start()) {
        // A transmission begins in this frame: PTT goes on, the first character waits out the
        // lead. Its tail is the one set now, whatever is set while it is on.
        ptt_on_ = true;
        relead_ = false;
        lead_left_ = ptt_->lead;
        tail_ = ptt_->tail;
        quiet_ = 0;
    }
    if (lead_left_ > 0) {
        --lead_left_;
        leading_ = true;
        return 0.0f;
    }
    if (ptt_on_ && could_start() && start_next_char()) {
        --samples_left_;
        return elements_[0].key_down ? 1.0f : 0.0f;
    }
    // Nothing sent in this frame: one of the tail while it lasts (next_target ends it).
    return 0.0f;
}

void Keyer::render(std::span<float> out, std::size_t channels) noexcept {
    if (out.empty()) {
        return;
    }
    const std::size_t width = channels == 0 ? 1 : channels;
    const float gain = params_.sound ? params_.volume * params_.volume * OUTPUT_GAIN : 0.0f;
    const float rate = static_cast<float>(sample_rate_);
    const float step = 1.0f / (rate * RAMP_SECONDS);
    const float increment = params_.tone_hz / rate;
    // With an increment in [0, 1) and the phase in [0, 1), "minus the whole part" is at most one
    // exact subtraction of 1; anything else (a pitch at or above the rate, negative or not
    // finite) takes the general path.
    const bool simple_phase = increment >= 0.0f && increment < 1.0f;

    // The raised-cosine shape depends on the envelope alone; while the envelope holds still
    // (a steady tone) the cosine of the previous frame is reused. Same value, fewer cosines.
    float shaped_envelope = -1.0f;
    float shape = 0.0f;

    float* sample = out.data();
    std::size_t frames_left = (out.size() + width - 1) / width;
    while (frames_left > 0) {
        // One frame through the full step 1, then as many more frames as share its target: the
        // rest of the current element, or everything when idle or held (nothing in this call
        // can start a character then: only other operations, under the same lock, can).
        const float g = next_target();
        std::size_t run = 1;
        if (current_) {
            std::uint64_t more = std::min<std::uint64_t>(samples_left_, frames_left - 1);
            if (ptt_ && in_tail()) {
                more = std::min(more, tail_left());  // the frame that ends the tail is its own
            }
            samples_left_ -= more;
            if (ptt_on_ && g == 0.0f) {
                quiet_ += more;
            }
            run += static_cast<std::size_t>(more);
        } else if (leading_) {
            const std::uint64_t more = std::min<std::uint64_t>(lead_left_, frames_left - 1);
            lead_left_ -= more;
            run += static_cast<std::size_t>(more);
        } else if (paused_ || queue_.empty()) {
            if (ptt_on_) {  // the tail's frames, then the one that ends it
                const std::uint64_t more = std::min<std::uint64_t>(tail_left(), frames_left - 1);
                quiet_ += more;
                run += static_cast<std::size_t>(more);
            } else {
                run = frames_left;
            }
        }
        frames_left -= run;

        for (; run > 0; --run) {
            // The lead is silence inserted before the first mark: the oscillator holds its phase,
            // so that what follows is the very sound the sending would have had without it. (A
            // fade still under way when the lead begins, after a tail shorter than the ramp,
            // runs out first.)
            if (leading_ && envelope_ == 0.0f) {
                const std::size_t n = std::min(
                    run * width, static_cast<std::size_t>(out.data() + out.size() - sample));
                std::fill_n(sample, n, 0.0f);
                sample += n;
                break;
            }
            // Once the envelope has reached the target, a silent stretch only runs the oscillator
            // on; its samples are all zero.
            if (g == envelope_ && envelope_ == 0.0f && simple_phase) {
                phase_ = advance_phase(phase_, increment, run);
                const std::size_t n = std::min(
                    run * width, static_cast<std::size_t>(out.data() + out.size() - sample));
                std::fill_n(sample, n, 0.0f);
                sample += n;
                break;
            }
            if (g > envelope_) {
                envelope_ = std::min(envelope_ + step, 1.0f);
            } else if (g < envelope_) {
                envelope_ = std::max(envelope_ - step, 0.0f);
            }
            float value = 0.0f;
            if (envelope_ > 0.0f) {
                if (envelope_ != shaped_envelope) {
                    shaped_envelope = envelope_;
                    shape = 0.5f - 0.5f * std::cos(PI * envelope_);
                }
                value = std::sin(TWO_PI * phase_) * shape * gain;
            }
            if (simple_phase) {
                phase_ = phase_ + increment;
                if (phase_ >= 1.0f) {
                    phase_ = phase_ - 1.0f;
                }
            } else {
                phase_ = step_phase(phase_, increment);
            }
            const std::size_t n =
                std::min(width, static_cast<std::size_t>(out.data() + out.size() - sample));
            std::fill_n(sample, n, value);
            sample += n;
        }
    }
}

}  // namespace clatterbox
