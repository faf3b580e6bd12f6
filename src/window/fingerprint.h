// The same-picture fingerprint of the window shell: frames whose draw data has equal fingerprints
// show the same picture, so the second one need not be shown.
#pragma once

#include <cstdint>

struct ImDrawData;

namespace clatterbox {

// A fingerprint of everything a renderer draws from `data` (vertices, indices, commands, display
// rectangle): two frames with equal fingerprints show the same picture.
std::uint64_t hash_draw_data(const ImDrawData& data);

}  // namespace clatterbox
