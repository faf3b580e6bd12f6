// What a key line and a PTT line show as the tone is heard: the state the heard timeline gives the
// keying thread, which drives a serial port's lines or a rig's PTT from it.
#pragma once

#include <chrono>
#include <optional>

namespace clatterbox {

struct LineState {
    bool key_down = false;  // a mark is heard
    bool ptt = false;       // a transmission is on: from its lead to the end of its tail
    bool operator==(const LineState&) const = default;
};

// The lines as heard at one instant, and the next change that has been rendered but not yet heard.
struct LineOutlook {
    LineState now;
    // When the next change is heard, and the state from then; none when nothing rendered differs.
    std::optional<std::chrono::steady_clock::time_point> next_at;
    LineState next;
    // The instant is at or past the last frame rendered: the output has stalled (or was never
    // started), so nothing is known to be heard.
    bool starved = false;
};

}  // namespace clatterbox
