// What the line thread reads of the sending, in one hold of the Keyer's lock: the lines as heard
// now and the next change already rendered, and the count of stops.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "keyer/keyer.h"
#include "keyer/line_state.h"

namespace clatterbox {

using KeyingClock = std::chrono::steady_clock;

struct HeardLines {
    LineOutlook outlook;
    std::uint64_t stops = 0;  // Keyer::stops()
    bool sending = false;     // Keyer::ptt_on(): a transmission is on, heard or still rendered
    bool busy = false;        // Keyer::is_busy(): text is being sent or waits
    std::uint64_t output_changes = 0;  // HeardTimeline::output_changes()
    // When the last frame rendered so far is heard; read only when `stops` differs from the count
    // the reader already knew, since after a stop the tone rendered before it still plays out.
    std::optional<KeyingClock::time_point> rendered_heard_at;
    // When the mark of the tune (keyer/signs.h) that the Keyer is rendering ends as heard; none
    // when it renders anything else.
    std::optional<KeyingClock::time_point> tune_heard_until;
};

class HeardSource {
  public:
    virtual ~HeardSource() = default;
    virtual HeardLines read(KeyingClock::time_point now, std::uint64_t known_stops) = 0;
};

// A key edge is heard where the tone's raised-cosine envelope passes half its level, half a ramp
// after its frame (HeardTimeline::line_at).
inline constexpr auto TUNE_EDGE_DELAY = std::chrono::duration_cast<KeyingClock::duration>(
    std::chrono::duration<double>(RAMP_SECONDS / 2));

// No output buffers this much sound: the search for the end of what is rendered stops here.
inline constexpr std::chrono::seconds RENDERED_SEARCH_SPAN{2};
inline constexpr std::chrono::microseconds RENDERED_SEARCH_STEP{20};

// When the last frame rendered so far is heard, from `line_at` alone: the first instant at which
// it reports the output starved, found by halving from `now` to RENDERED_SEARCH_SPAN on (about
// 17 reads of the timeline).
template <class LineAt>
KeyingClock::time_point rendered_end(LineAt&& line_at, KeyingClock::time_point now) {
    if (line_at(now).starved) {
        return now;
    }
    KeyingClock::time_point heard = now;
    KeyingClock::time_point starved = now + RENDERED_SEARCH_SPAN;
    if (!line_at(starved).starved) {
        return starved;
    }
    while (starved - heard > RENDERED_SEARCH_STEP) {
        const KeyingClock::time_point mid = heard + (starved - heard) / 2;
        (line_at(mid).starved ? starved : heard) = mid;
    }
    return starved;
}

// The programs' source: their KeyerHandle and HeardTimeline (`Handle` and `Timeline` are left
// open so that tests can give stand-ins). The timeline is guarded by the Keyer's lock.
template <class Handle, class Timeline>
class KeyerHeardSource final : public HeardSource {
  public:
    KeyerHeardSource(Handle keyer, std::shared_ptr<const Timeline> timeline)
        : keyer_(std::move(keyer)), timeline_(std::move(timeline)) {}

    HeardLines read(KeyingClock::time_point now, std::uint64_t known_stops) override {
        return keyer_.with_lock([&](const auto& keyer) {
            HeardLines lines;
            lines.outlook = timeline_->line_at(now);
            lines.stops = keyer.stops();
            lines.sending = keyer.ptt_on();
            lines.busy = keyer.is_busy();
            lines.output_changes = timeline_->output_changes();
            // A tune's mark is the one mark the Keyer keys as no character: it shows as a space.
            // Its end is heard where the frames left of it after the rendered ones are.
            if (const auto& current = keyer.current();
                current && current->key_down && current->ch == U' ') {
                lines.tune_heard_until =
                    timeline_->heard_at(timeline_->frames_rendered() + keyer.samples_left()) +
                    TUNE_EDGE_DELAY;
            }
            if (lines.stops != known_stops) {
                lines.rendered_heard_at = rendered_end(
                    [&](KeyingClock::time_point at) { return timeline_->line_at(at); }, now);
            }
            return lines;
        });
    }

  private:
    Handle keyer_;
    std::shared_ptr<const Timeline> timeline_;
};

}  // namespace clatterbox
