// The heard timeline: rendering in pieces split at the sending's changes, the render stamps,
// turning the window's copy of the Keyer back to the frame being heard, and the lines as heard.
#include "keyer/heard_time.h"

#include <algorithm>

namespace clatterbox {

namespace {

double seconds_of(HeardTimeline::Clock::time_point t) noexcept {
    return std::chrono::duration<double>(t.time_since_epoch()).count();
}

// Where the raised-cosine envelope passes half its level, after the frame where it starts.
constexpr HeardTimeline::Clock::duration HALF_RAMP =
    std::chrono::round<HeardTimeline::Clock::duration>(
        std::chrono::duration<double>(static_cast<double>(RAMP_SECONDS) / 2.0));

}  // namespace

HeardTimeline::HeardTimeline(std::uint32_t rate, double latency_seconds) noexcept
    : rate_(rate), latency_frames_(latency_seconds * rate) {}

void HeardTimeline::set_latency(double seconds) noexcept {
    latency_frames_ = seconds * rate_;
    stamp_count_ = 0;
    stamp_first_ = 0;
    best_.reset();
    ++output_changes_;
}

void HeardTimeline::mark(const Keyer& keyer) noexcept {
    if (mark_count_ > 0) {
        const Mark& newest = marks_[(mark_count_ - 1) % MARKS];
        if (newest.current == keyer.current() && newest.tape_size == keyer.tape_size() &&
            newest.ptt == keyer.ptt_on()) {
            return;
        }
    }
    marks_[mark_count_ % MARKS] = Mark{frames_, keyer.current(), keyer.tape_size(), keyer.ptt_on()};
    ++mark_count_;
}

void HeardTimeline::render(Keyer& keyer, std::span<float> out, std::size_t channels,
                           Clock::time_point now, bool after_rest) noexcept {
    const std::size_t width = channels == 0 ? 1 : channels;
    const std::size_t buffer_frames = out.size() / width;
    // After a rest the buffer opens with REST_LEAD_SECONDS of silence, the Keyer's frames after
    // it; at most the whole buffer, so that the Keyer's last frame is always the buffer's.
    std::size_t lead = 0;
    if (after_rest) {
        lead = std::min(buffer_frames, static_cast<std::size_t>(REST_LEAD_SECONDS * rate_));
        std::fill(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(lead * width), 0.0f);
    }
    // This render's stamp as it would be written without the refill's rule.
    const double own =
        static_cast<double>(frames_ + buffer_frames - lead) - seconds_of(now) * rate_;
    if (after_rest) {
        // The buffer's first frame is heard DRY_PLAY_SECONDS after it came, where a render at
        // the pace has its first frame heard the latency less the buffer after it.
        stamp_first_ = stamp_count_;
        refill_ceiling_ =
            own + latency_frames_ - static_cast<double>(buffer_frames) - DRY_PLAY_SECONDS * rate_;
        refill_left_ = RECENT_STAMPS;
    }
    // After a stall what was rendered before it is heard from now on: only this render's stamp
    // says when. Asked before this render's own mark, whose frames are heard for the first time.
    const double frames = static_cast<double>(buffer_frames);
    if (best_ && *best_ + seconds_of(now) * rate_ - latency_frames_ - static_cast<double>(frames_) >
                     STALL_SECONDS * rate_) {
        const double again = static_cast<double>(frames_) + frames - latency_frames_;
        if (lines_up_from(again > 0.0 ? static_cast<std::uint64_t>(again) : 0)) {
            stamp_first_ = stamp_count_;
        }
    }
    // The window may have changed the Keyer since the last render (Stop, Escape): that change is
    // heard from this buffer's first frame.
    mark(keyer);
    std::size_t done = lead * width;
    while (done < out.size()) {
        const std::size_t frames_left = (out.size() - done + width - 1) / width;
        // Within an element, the lead or the tail the sending changes nowhere before its last
        // frame has played; idle with nothing that can start, nowhere in this call. Anything
        // else can change in the next frame, so that frame is rendered on its own.
        const std::uint64_t steady = keyer.frames_unchanged();
        const std::size_t piece =
            steady == 0 ? 1
                        : static_cast<std::size_t>(std::min<std::uint64_t>(steady, frames_left));
        const std::size_t n = std::min(piece * width, out.size() - done);
        keyer.render(out.subspan(done, n), channels);
        mark(keyer);  // a change belongs to the piece's first frame, where frames_ still stands
        done += n;
        frames_ += piece;
    }
    double stamp = own;
    if (refill_left_ > 0) {
        stamp = after_rest ? refill_ceiling_ : std::min(stamp, refill_ceiling_);
        --refill_left_;
    }
    stamps_[stamp_count_ % STAMPS] = stamp;
    ++stamp_count_;
    stamp_first_ = std::max(stamp_first_, stamp_count_ - std::min(stamp_count_, STAMPS));
    const std::size_t recent_first =
        std::max(stamp_first_, stamp_count_ - std::min(stamp_count_, RECENT_STAMPS));
    if (recent_first > stamp_first_) {
        double recent = stamps_[recent_first % STAMPS];
        for (std::size_t i = recent_first + 1; i < stamp_count_; ++i) {
            recent = std::max(recent, stamps_[i % STAMPS]);
        }
        if (*search_best_stamp() - recent > frames) {
            stamp_first_ = recent_first;
        }
    }
    best_ = search_best_stamp();
}

bool HeardTimeline::lines_up_from(std::uint64_t frame) const noexcept {
    const std::size_t kept = std::min(mark_count_, MARKS);
    for (std::size_t k = 0, i = mark_count_; k < kept; ++k) {
        const Mark& m = marks_[--i % MARKS];
        if (m.line() != LineState{}) {
            return false;
        }
        if (m.frame <= frame) {
            return true;
        }
    }
    // Nothing marked yet keys nothing; what came before the marks kept is not known.
    return mark_count_ == 0;
}

std::optional<double> HeardTimeline::search_best_stamp() const noexcept {
    if (stamp_count_ == stamp_first_) {
        return std::nullopt;
    }
    double most = stamps_[stamp_first_ % STAMPS];
    for (std::size_t i = stamp_first_ + 1; i < stamp_count_; ++i) {
        most = std::max(most, stamps_[i % STAMPS]);
    }
    return most;
}

std::uint64_t HeardTimeline::heard_frame(Clock::time_point at) const noexcept {
    const std::optional<double> most = best_stamp();
    if (!most) {
        return frames_;
    }
    const double heard = *most + seconds_of(at) * rate_ - latency_frames_;
    if (!(heard > 0.0)) {
        return 0;
    }
    if (heard >= static_cast<double>(frames_)) {
        return frames_;
    }
    return static_cast<std::uint64_t>(heard);
}

HeardTimeline::Clock::time_point HeardTimeline::instant_of(std::uint64_t frame,
                                                           double stamp) const noexcept {
    const double seconds = (static_cast<double>(frame) + latency_frames_ - stamp) / rate_;
    // Rounded up, so that heard_frame at this instant has reached the frame.
    return Clock::time_point{} +
           std::chrono::ceil<Clock::duration>(std::chrono::duration<double>(seconds));
}

HeardTimeline::Clock::time_point HeardTimeline::heard_at(std::uint64_t frame) const noexcept {
    const std::optional<double> most = best_stamp();
    return most ? instant_of(frame, *most) : Clock::time_point{};
}

LineOutlook HeardTimeline::line_at(Clock::time_point at) const noexcept {
    LineOutlook out;
    const std::optional<double> most = best_stamp();
    out.starved =
        !most || *most + seconds_of(at) * rate_ - latency_frames_ >= static_cast<double>(frames_);
    if (mark_count_ == 0) {
        return out;
    }
    if (!most) {  // nothing stamped since the output changed: the lines as rendered last
        out.now = marks_[(mark_count_ - 1) % MARKS].line();
        return out;
    }
    // The newest mark heard by `at` (the oldest kept if none is), then the first change of the
    // lines after it. Marks are in frame order, so their instants are in order too.
    const std::size_t kept = std::min(mark_count_, MARKS);
    const std::size_t oldest = mark_count_ - kept;
    std::size_t now = oldest;
    for (std::size_t i = mark_count_; i > oldest; --i) {
        if (instant_of(marks_[(i - 1) % MARKS].frame, *most) + HALF_RAMP <= at) {
            now = i - 1;
            break;
        }
    }
    out.now = marks_[now % MARKS].line();
    for (std::size_t i = now + 1; i < mark_count_; ++i) {
        const Mark& m = marks_[i % MARKS];
        if (m.line() != out.now) {
            out.next_at = instant_of(m.frame, *most) + HALF_RAMP;
            out.next = m.line();
            break;
        }
    }
    return out;
}

const HeardTimeline::Mark& HeardTimeline::mark_at(std::uint64_t frame) const noexcept {
    const std::size_t kept = std::min(mark_count_, MARKS);
    std::size_t i = mark_count_ - 1;
    for (std::size_t k = 0; k + 1 < kept; ++k, --i) {
        if (marks_[i % MARKS].frame <= frame) {
            return marks_[i % MARKS];
        }
    }
    return marks_[i % MARKS];  // the oldest kept
}

std::optional<HeardTimeline::Clock::duration> HeardTimeline::rewind(
    const Keyer& keyer, KeyerView& view, Clock::time_point at) const noexcept {
    if (mark_count_ == 0) {
        return std::nullopt;
    }
    const std::uint64_t heard = heard_frame(at);
    const Mark& then = mark_at(heard);

    // The oldest change after the heard frame, to draw the next frame when it is heard.
    std::optional<Clock::duration> next;
    for (std::size_t k = 0, i = mark_count_ - 1; k < std::min(mark_count_, MARKS); ++k, --i) {
        const Mark& m = marks_[i % MARKS];
        if (m.frame <= heard) {
            break;
        }
        next = std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(static_cast<double>(m.frame - heard) / rate_));
    }

    // Characters that reached the tape since the heard frame. The tape is trimmed by TAPE_TRIM
    // when it passes TAPE_LIMIT, which can happen at most once within a latency.
    const std::size_t live = keyer.tape_size();
    std::size_t back =
        live >= then.tape_size ? live - then.tape_size : live + TAPE_TRIM - then.tape_size;
    back = std::min(back, live);
    if (back == 0 && then.current == view.current) {
        return next;
    }
    // Those still visible on the tape view (the user may have cleared the tape since).
    const std::size_t shown = std::min(back, view.tape_tail.size());
    const std::size_t hidden = back - shown;
    // What follows the heard tape, in sending order: the characters finished since, then the
    // character being sent now; the first of them is the one heard, if one is heard.
    std::size_t skip = 0;
    if (then.current && hidden == 0) {
        const char32_t first = shown > 0 ? view.tape_tail[view.tape_tail.size() - shown]
                                         : (view.current ? view.current->ch : U'\0');
        if ((shown == 0 && !view.current) || first != then.current->ch) {
            return next;  // not the sending order this timeline saw: show the Keyer as it is
        }
        skip = 1;
    }
    // Inserted in place, from the copy's own tape and current character: this runs under the
    // Keyer's lock, and the window set `queued`'s storage aside with room to spare.
    std::vector<char32_t>& queued = view.queued;
    const auto tail_end = view.tape_tail.end();
    const auto returned_from = tail_end - static_cast<std::ptrdiff_t>(shown) +
                               static_cast<std::ptrdiff_t>(std::min(skip, shown));
    const auto returned = static_cast<std::size_t>(tail_end - returned_from);
    queued.insert(queued.begin(), returned_from, tail_end);
    std::size_t inserted = returned;
    if (view.current && skip <= shown) {
        queued.insert(queued.begin() + static_cast<std::ptrdiff_t>(returned), view.current->ch);
        ++inserted;
    }
    // They wait again, as far as the window can tell: count them with the rest.
    for (std::size_t i = 0; i < inserted; ++i) {
        view.queued_counts.add(queued[i]);
    }
    view.queued_total += inserted;
    view.tape_tail.resize(view.tape_tail.size() - shown);
    view.current = then.current;
    return next;
}

}  // namespace clatterbox
