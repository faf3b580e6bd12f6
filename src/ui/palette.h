// The window's colours (opaque sRGB).
#pragma once

#include <cstdint>

namespace clatterbox {

// Plain byte triples that the status line and tape turn into ImGui's colour types with to_u32 or
// to_vec4 when painting.
struct Rgb {
    std::uint8_t r, g, b;
    bool operator==(const Rgb&) const = default;
};

inline constexpr Rgb PANEL_FILL{28, 31, 37};
inline constexpr Rgb CENTRAL_FILL{18, 20, 24};
inline constexpr Rgb OUTLINE{58, 63, 72};
inline constexpr Rgb MUTED_TEXT{150, 156, 166};
inline constexpr Rgb BRIGHT_TEXT{236, 238, 241};
// Shared by the status line's notice and the tape's character being keyed, so a change shows in
// both.
inline constexpr Rgb AMBER{255, 184, 64};
inline constexpr Rgb SENT_COLOUR{196, 201, 208};
inline constexpr Rgb WAITING_COLOUR{92, 112, 140};

}  // namespace clatterbox
