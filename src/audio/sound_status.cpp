// The sound status texts the window shows under its sound controls.
#include "audio/sound.h"

namespace clatterbox {

std::string SoundStatus::text() const {
    if (const auto* playing = std::get_if<SoundPlaying>(&state)) {
        return "Sound: " + playing->device;
    }
    return "No sound (" + std::get<SoundSilent>(state).reason + ")";
}

}  // namespace clatterbox
