// What keys the transmitter, as the keying reads it from the on-air settings: the serial port and
// its two lines, the PTT lead and tail, the rigctld that switches PTT.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "keyer/keyer.h"
#include "net/rigctl.h"
#include "platform/serial_port.h"
#include "settings/settings.h"

namespace clatterbox {

inline constexpr std::chrono::milliseconds MAX_PTT_LEAD{500};
inline constexpr std::chrono::milliseconds MAX_PTT_TAIL{2000};

struct KeyingConfig {
    std::optional<std::string> port;  // none: no serial keying
    ModemLine key_line = ModemLine::dtr;
    std::optional<ModemLine> ptt_line;  // the port's other line, when it switches PTT
    std::chrono::milliseconds lead{50};
    std::chrono::milliseconds tail{200};
    std::optional<net::RigAddress> rig;  // none: no rigctld
    // A setting that could not be used, as the status shows it ("Rig x: not HOST:PORT"); empty
    // when all could.
    std::string problem;

    // Anything to drive at all: without it the programs keep no keying.
    bool any() const noexcept { return port || rig; }
    bool operator==(const KeyingConfig&) const = default;
};

// The settings as the keying uses them: lead and tail brought into their ranges, a PTT line equal
// to the key line left out, a rig address that does not parse left out with `problem` set.
KeyingConfig keying_config(const OnAirSettings& settings);

// The Keyer's PTT lead and tail when something switches PTT (the port's other line or a rig);
// none when nothing does: the sending then starts at once, as without keying.
std::optional<PttTiming> ptt_timing(const KeyingConfig& config);

// "DTR" or "RTS", for the status.
inline const char* line_text(ModemLine line) noexcept {
    return line == ModemLine::dtr ? "DTR" : "RTS";
}

}  // namespace clatterbox
