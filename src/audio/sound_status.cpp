// The sound status texts the window shows under its sound controls.
#include "audio/sound.h"

namespace clatterbox {

std::string SoundStatus::text() const {
    if (const auto* playing = std::get_if<SoundPlaying>(&state)) {
        // A stream that failed at run time plays nothing, whatever was opened.
        if (playing->output && output_lost(*playing->output)) {
            return std::string("No sound (") + DEVICE_REMOVED_REASON + ")";
        }
        return "Sound: " + playing->device;
    }
    return "No sound (" + std::get<SoundSilent>(state).reason + ")";
}

}  // namespace clatterbox
