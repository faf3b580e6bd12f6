// The on-air settings turned into what the keying drives.
#include "keying/keying_config.h"

#include <algorithm>

namespace clatterbox {

namespace {

// A setting of none comes back as nullopt, which the key turns into DTR and PTT keeps as no line.
std::optional<ModemLine> modem_line(LineSetting line) {
    switch (line) {
        case LineSetting::dtr:
            return ModemLine::dtr;
        case LineSetting::rts:
            return ModemLine::rts;
        case LineSetting::none:
            break;
    }
    return std::nullopt;
}

// Out-of-range settings are pulled in without a report: -20 becomes 0, and anything above `most`
// becomes `most`.
std::chrono::milliseconds clamp_ms(int ms, std::chrono::milliseconds most) {
    return std::chrono::milliseconds(std::clamp<long long>(ms, 0, most.count()));
}

// Joined so that a line clash and a bad rig address both show in Keying::status().
void add_problem(std::string& problems, const std::string& problem) {
    problems += (problems.empty() ? "" : " · ") + problem;
}

}  // namespace

KeyingConfig keying_config(const OnAirSettings& settings) {
    KeyingConfig config;
    if (settings.key_port && !settings.key_port->empty()) {
        config.port = settings.key_port;
    }
    // The key needs a line: "none" there keys on DTR, the usual wiring.
    config.key_line = modem_line(settings.key_line).value_or(ModemLine::dtr);
    config.ptt_line = modem_line(settings.ptt_line);
    // Compared after the DTR fallback, so key none with PTT dtr clashes too. The key keeps the
    // line and PTT loses it; an unset PTT line never matches.
    if (config.port && config.ptt_line == config.key_line) {
        add_problem(config.problem, std::string("Key: ") + line_text(config.key_line) +
                                        " cannot be both key and PTT");
        config.ptt_line.reset();
    }
    config.lead = clamp_ms(settings.ptt_lead_ms, MAX_PTT_LEAD);
    config.tail = clamp_ms(settings.ptt_tail_ms, MAX_PTT_TAIL);
    if (settings.rig) {
        config.rig = net::parse_rig_address(*settings.rig);
        if (!config.rig) {
            add_problem(config.problem, "Rig \"" + *settings.rig + "\": not HOST:PORT");
        }
    }
    return config;
}

// None when nothing would switch PTT: no rig, and no port with a PTT line. Otherwise lead and tail
// in seconds, 50 ms as 0.05.
std::optional<PttTiming> ptt_timing(const KeyingConfig& config) {
    if (!(config.port && config.ptt_line) && !config.rig) {
        return std::nullopt;
    }
    using Seconds = std::chrono::duration<float>;
    return PttTiming{std::chrono::duration_cast<Seconds>(config.lead).count(),
                     std::chrono::duration_cast<Seconds>(config.tail).count()};
}

}  // namespace clatterbox
