// The device buffer's length for a rate; the rest of the output buffering is in the header.
#include "audio/output_buffering.h"

#include <cmath>

namespace clatterbox {

std::uint16_t device_buffer_frames(std::uint32_t rate) noexcept {
    const double want = static_cast<double>(rate) * 0.010;
    std::uint32_t best = 16;
    for (std::uint32_t p = 16; p <= 32768; p *= 2) {
        if (std::fabs(p - want) <= std::fabs(best - want)) {
            best = p;
        }
    }
    return static_cast<std::uint16_t>(best);
}

}  // namespace clatterbox
