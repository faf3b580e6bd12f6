// How the programs start the keying: from the on-air settings, with the real serial port and
// rigctld, reading their own Keyer and heard timeline.
#pragma once

#include <memory>
#include <optional>
#include <type_traits>

#include "keyer/keyer.h"
#include "keying/heard_source.h"
#include "keying/keying.h"
#include "platform/serial_port.h"
#include "settings/settings.h"

namespace clatterbox {

// The line thread's reads of the program's Keyer and heard timeline (keyer/heard_time.h), which
// must outlive the keying; from now on the sound never rests (Keyer::keep_rendering).
template <class Timeline>
std::unique_ptr<HeardSource> make_heard_source(KeyerHandle keyer,
                                               std::shared_ptr<Timeline> timeline) {
    using Read = std::remove_const_t<Timeline>;
    // The lines follow the tone to the millisecond; after a rest of the sound, when a dry output
    // plays again is known to a few only (HeardTimeline::DRY_PLAY_SECONDS). So it never rests now.
    keyer.with_lock([](Keyer& k) noexcept { k.keep_rendering(); });
    return std::make_unique<KeyerHeardSource<KeyerHandle, Read>>(
        std::move(keyer), std::shared_ptr<const Read>(std::move(timeline)));
}

// None when the settings name neither a key port nor a rig (nor anything unusable): the program
// then behaves as without keying. Otherwise the port is opened here, the rig connected from its
// worker, and the line thread started; a port that cannot be opened gives a keying that keys
// nothing and says why in its status (and once on standard error). `opened`: the settings' port,
// already opened by the caller (which must not go on without it), so that it is opened once:
// each open raises both lines for a moment.
std::unique_ptr<Keying> start_keying(const OnAirSettings& settings,
                                     std::unique_ptr<HeardSource> source, KeyingHooks hooks,
                                     std::optional<SerialPort> opened = std::nullopt);

}  // namespace clatterbox
