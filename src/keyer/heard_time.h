// What is heard lags what `render` has produced by the output's latency: the frames buffered
// between the callback and the ear. The window shows the key as it is heard, and the keying thread
// drives a transmitter's lines as they are heard, so the sound side marks, at the frame where it
// happens, every change of the character being sent, of the tape's length and of PTT, and stamps
// where rendering stands on the monotonic clock; the window then turns its copy of the Keyer back
// to the frame being heard, and the keying thread asks for the lines at an instant. The samples
// are those of one plain `render` call: only the split into pieces differs, and after a rest of
// the sound a few milliseconds of silence come before them (REST_LEAD_SECONDS).
//
// A HeardTimeline is guarded by the Keyer's lock: the sound thread writes it in the same hold as
// `render`, the window and keying threads read it in a hold of their own (the window in the same
// hold as its view). It never allocates after construction.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "keyer/keyer.h"
#include "keyer/line_state.h"

namespace clatterbox {

class HeardTimeline {
  public:
    using Clock = std::chrono::steady_clock;

    // `rate` is the Keyer's sample rate; `latency_seconds` the time from the end of a render to
    // when its last frame is heard (for the silent clock, the time it renders ahead of the
    // present, so that the present is what is shown).
    HeardTimeline(std::uint32_t rate, double latency_seconds) noexcept;

    // Sound thread, lock held. Renders `out` exactly as `keyer.render(out, channels)` would,
    // split into pieces at the frames where the sending may change, and marks each change.
    // `now` is when the rendered frames are handed to the output.
    // `after_rest`: the output asked for nothing for a while before this render (audio/rest.h),
    // so its sound server's queue ran dry: the stamps held no longer hold, and this render's
    // says when a dry output plays (DRY_PLAY_SECONDS). The burst of renders that refills its
    // queue then would place what follows early; for RECENT_STAMPS renders none is more
    // advanced. Such a render opens with REST_LEAD_SECONDS of silence (at most `out`), the
    // Keyer's frames after it.
    void render(Keyer& keyer, std::span<float> out, std::size_t channels, Clock::time_point now,
                bool after_rest = false) noexcept;

    // Sound side, lock held: the output changed (the device was lost and the silent clock took
    // over). The stamps of the old output no longer hold.
    void set_latency(double seconds) noexcept;
    // How many times the output changed (set_latency): the keying lets go of the lines then, since
    // what it followed is no longer what is heard.
    std::uint64_t output_changes() const noexcept { return output_changes_; }

    // Window thread, lock held: the frame heard at `at`, never beyond what was rendered.
    std::uint64_t heard_frame(Clock::time_point at) const noexcept;

    // Window thread, lock held: turns `view`, taken from `keyer` in the same hold, back to the
    // frame heard at `at`: the character being sent is the one heard then, characters finished
    // since go back from the tape to the front of the queue. Returns the time from `at` to the
    // next change that has been rendered but not yet heard, if any.
    std::optional<Clock::duration> rewind(const Keyer& keyer, KeyerView& view,
                                          Clock::time_point at) const noexcept;

    // Keying thread, lock held: the key line (a mark heard) and PTT as heard at `at`, and the
    // next rendered change of either. Each change is heard at its frame's instant plus
    // RAMP_SECONDS / 2, where the raised-cosine envelope passes half its level: key edges fall
    // on the tone's 50 % points, every mark and gap keeps its length in frames, and the lead
    // its length before the first mark. `starved` once `at` is at or past the end of what was
    // rendered (nothing rendered or stamped yet included).
    LineOutlook line_at(Clock::time_point at) const noexcept;

    // The instant frame `frame` is heard, from the same stamps as heard_frame (its inverse, to
    // the clock's tick, rounded up); the epoch when nothing has been stamped.
    Clock::time_point heard_at(std::uint64_t frame) const noexcept;

    std::uint64_t frames_rendered() const noexcept { return frames_; }
    // How many changes render has marked so far: the sound side asks the window for a frame when
    // a render marks one, which is when the window can learn when it is heard.
    std::size_t changes_marked() const noexcept { return mark_count_; }

    struct Mark {
        std::uint64_t frame = 0;  // the first frame rendered in this state
        std::optional<CurrentChar> current;
        std::size_t tape_size = 0;
        bool ptt = false;
        LineState line() const noexcept {
            return LineState{current.has_value() && current->key_down, ptt};
        }
    };
    // Changes kept: far more than one latency's worth at the fastest speed (a dot at 50 wpm is
    // 24 ms, so a change every 12 ms at most; PTT adds two per transmission).
    static constexpr std::size_t MARKS = 64;
    // Render stamps kept: the heard position is the most advanced among them, since a late
    // callback only ever finds less buffered. The server takes the buffers in steps of its own,
    // so the callbacks drift behind their frames by a few milliseconds and back over a second or
    // more (measured through PulseAudio's null sink): the history spans several such swings, or
    // the heard position would follow the drift. 256 callbacks of 10.7 ms are 2.7 s.
    static constexpr std::size_t STAMPS = 256;
    // The newest stamps that say whether the output lost time: when even the most advanced of
    // them is a whole render behind the history's, the output played late (it ran dry, or was
    // stalled), and what it heard is later from then on.
    static constexpr std::size_t RECENT_STAMPS = 32;
    // A render that comes when, by the history, everything rendered before it was heard more
    // than this long ago follows a stall: the output played none of it meanwhile, and the stamps
    // before that render no longer hold. A fresh PulseAudio stream takes its first buffers in a
    // burst, then (measured through the null sink) none for up to 2 s; the burst's stamps would
    // otherwise place what follows that much early for RECENT_STAMPS more callbacks, and the
    // first transmission would lose its PTT lead and the head of its first mark. Far beyond the
    // callbacks' drift; an output that stalls past its queue has run dry anyway. Only where both
    // lines are up in every frame then heard again (a stream's start): after a stall
    // mid-transmission the keying has taken the key up and let PTT go on its tail, and
    // RECENT_STAMPS decide as before.
    static constexpr double STALL_SECONDS = 0.05;
    // A dry PulseAudio stream plays the first buffer handed over to it about as it comes, where a
    // render at the pace has its first frame heard the latency less one buffer after it:
    // measured through the null sink's monitor, at 21 and at 64 ms queued alike, the buffer's
    // first frame was heard from 4 ms before to 1 ms after the render that began it (where the
    // sink stood in its own block decides), and up to one buffer later where the rest ended a few
    // tens of milliseconds after its heartbeat's buffer. So the render after a rest is stamped as
    // heard this long after it came; the burst of renders that refills the queue then would place
    // what follows early, and for RECENT_STAMPS renders none is more advanced. A stamp that comes
    // out late is corrected by the renders at the pace once the refill's rule ends; an early one
    // holds for the history, by a few milliseconds. Known to a few milliseconds only: the sound
    // does not rest while a transmitter's lines follow it (Keyer::keep_rendering).
    static constexpr double DRY_PLAY_SECONDS = 0.001;
    // The render after a rest opens with this much silence before the Keyer's frames, so that
    // what woke the rest is heard that much later than a dry output would play it: the window,
    // which learns of it only from that render, then has a picture's time to show it as it is
    // heard, as it has on a flowing stream (measured under llvmpipe at 1080 x 720: the key lamp's
    // first edge after a rest 15 to 21 ms after the tone without it, 8 to 14 ms with it; a key
    // press after a rest heard 17.5 ms after it instead of 12 to 14). The same silence for every
    // listener; the samples after it are those of a plain render.
    static constexpr double REST_LEAD_SECONDS = 0.008;

  private:
    void mark(const Keyer& keyer) noexcept;
    // Whether both lines are up in every frame rendered from `frame` on, as far as the marks kept
    // tell.
    bool lines_up_from(std::uint64_t frame) const noexcept;
    const Mark& mark_at(std::uint64_t frame) const noexcept;
    // The most advanced stamp kept; none before the first render.
    // The most advanced stamp that still holds, kept by render (the one writer of the stamps), so
    // that the readers (the window every frame, the keying every few ms) need not search them.
    std::optional<double> best_stamp() const noexcept { return best_; }
    std::optional<double> search_best_stamp() const noexcept;
    // heard_at with that stamp.
    Clock::time_point instant_of(std::uint64_t frame, double stamp) const noexcept;

    std::uint32_t rate_;
    double latency_frames_;
    std::uint64_t frames_ = 0;
    std::array<Mark, MARKS> marks_{};
    std::size_t mark_count_ = 0;  // marks written ever; the newest is at (count - 1) % MARKS
    // Frames rendered minus the stamp's seconds times the rate: the same for every prompt render.
    std::array<double, STAMPS> stamps_{};
    std::size_t stamp_count_ = 0;  // stamps written ever; the newest is at (count - 1) % STAMPS
    std::size_t stamp_first_ = 0;  // the oldest stamp that still holds, by that count
    std::optional<double> best_;   // search_best_stamp() as of the last render
    // After a rest: the most advanced stamp a render may write, and for how many more renders.
    double refill_ceiling_ = 0;
    std::size_t refill_left_ = 0;
    std::uint64_t output_changes_ = 0;
};

}  // namespace clatterbox
