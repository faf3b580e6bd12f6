// The device buffer's length for a rate and the time PulseAudio takes to mix a callback's frames;
// the rest of the output buffering is in the header.
#include "audio/output_buffering.h"

#include <algorithm>
#include <cmath>

namespace clatterbox {

std::uint16_t device_buffer_frames(std::uint32_t rate, double seconds) noexcept {
    const double want = static_cast<double>(rate) * seconds;
    std::uint32_t best = 16;
    for (std::uint32_t p = 16; p <= 32768; p *= 2) {
        if (std::fabs(p - want) <= std::fabs(best - want)) {
            best = p;
        }
    }
    return static_cast<std::uint16_t>(best);
}

double pulse_mixed_seconds(double target_seconds, std::uint16_t buffer_frames,
                           std::uint32_t rate) noexcept {
    if (rate == 0) {
        return 0.0;
    }
    const double min_request = std::min(target_seconds / 4.0, 0.020);
    const double sink_share = std::max(0.0, (target_seconds - 2.0 * min_request) / 2.0);
    return target_seconds - sink_share + static_cast<double>(buffer_frames) / rate;
}

}  // namespace clatterbox
