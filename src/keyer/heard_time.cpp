// The heard timeline: rendering in pieces split at the sending's changes, the render stamps, and
// turning the window's copy of the Keyer back to the frame being heard.
#include "keyer/heard_time.h"

#include <algorithm>

namespace clatterbox {

namespace {

double seconds_of(HeardTimeline::Clock::time_point t) noexcept {
    return std::chrono::duration<double>(t.time_since_epoch()).count();
}

}  // namespace

HeardTimeline::HeardTimeline(std::uint32_t rate, double latency_seconds) noexcept
    : rate_(rate), latency_frames_(latency_seconds * rate) {}

void HeardTimeline::set_latency(double seconds) noexcept {
    latency_frames_ = seconds * rate_;
    stamp_count_ = 0;
}

void HeardTimeline::mark(const Keyer& keyer) noexcept {
    if (mark_count_ > 0) {
        const Mark& newest = marks_[(mark_count_ - 1) % MARKS];
        if (newest.current == keyer.current() && newest.tape_size == keyer.tape_size()) {
            return;
        }
    }
    marks_[mark_count_ % MARKS] = Mark{frames_, keyer.current(), keyer.tape_size()};
    ++mark_count_;
}

void HeardTimeline::render(Keyer& keyer, std::span<float> out, std::size_t channels,
                           Clock::time_point now) noexcept {
    const std::size_t width = channels == 0 ? 1 : channels;
    // The window may have changed the Keyer since the last render (Stop, Escape): that change is
    // heard from this buffer's first frame.
    mark(keyer);
    std::size_t done = 0;
    while (done < out.size()) {
        const std::size_t frames_left = (out.size() - done + width - 1) / width;
        // Within an element the sending changes nowhere before its last frame has played; idle
        // with nothing that can start, nowhere in this call. Anything else can change in the
        // next frame, so that frame is rendered on its own.
        std::size_t piece = frames_left;
        if (keyer.current()) {
            const std::uint64_t left = keyer.samples_left();
            piece = left == 0 ? 1 : static_cast<std::size_t>(std::min<std::uint64_t>(left, piece));
        } else if (keyer.is_busy() && !keyer.paused()) {
            piece = 1;
        }
        const std::size_t n = std::min(piece * width, out.size() - done);
        keyer.render(out.subspan(done, n), channels);
        mark(keyer);  // a change belongs to the piece's first frame, where frames_ still stands
        done += n;
        frames_ += piece;
    }
    stamps_[stamp_count_ % STAMPS] = static_cast<double>(frames_) - seconds_of(now) * rate_;
    ++stamp_count_;
}

std::uint64_t HeardTimeline::heard_frame(Clock::time_point at) const noexcept {
    const std::size_t kept = std::min(stamp_count_, STAMPS);
    if (kept == 0) {
        return frames_;
    }
    const double most = *std::max_element(stamps_.begin(), stamps_.begin() + kept);
    const double heard = most + seconds_of(at) * rate_ - latency_frames_;
    if (!(heard > 0.0)) {
        return 0;
    }
    if (heard >= static_cast<double>(frames_)) {
        return frames_;
    }
    return static_cast<std::uint64_t>(heard);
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
