// clatterbox-send's command line: its options, its help text, and the settings a run starts from.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "net/udp_socket.h"
#include "settings/settings.h"

namespace clatterbox {

struct SendOptions {
    std::optional<double> wpm;
    std::optional<double> overall;  // Farnsworth overall speed; none: the settings' own choice
    std::optional<double> tone_hz;
    std::optional<double> volume;
    // -50 to 50 (keyer/signs.h), KeyerParams::weighting, laid over the settings file's weighting
    // for the run (on_air_for_run); none: the file's.
    std::optional<int> weighting;
    std::optional<std::string> wav;
    std::vector<std::string> words;  // the text; none: read standard input
    // --listen: key what a logger sends to this address instead of a text.
    std::optional<net::ListenAddress> listen;
    // The keying, each laid over the settings file's value for the run (on_air_for_run).
    std::optional<std::string> key_port;
    std::optional<LineSetting> key_line;
    std::optional<LineSetting> ptt_line;
    std::optional<int> ptt_lead_ms;
    std::optional<int> ptt_tail_ms;
    std::optional<std::string> rig;
    // --device: the output's name as --list-devices lists it; none: the settings file's choice.
    std::optional<std::string> device;
    bool list_devices = false;  // --list-devices: the outputs, one a line, and nothing sent
    bool help = false;
};

// Either options or, for a usage error, the message to print (exit status 2).
struct ParsedArgs {
    SendOptions options;
    std::string error;
};

// `args` without the program name. "--opt VALUE" and "--opt=VALUE"; "--" ends the options.
// --wav's name is checked with wav_name_problem, which looks at what it names.
ParsedArgs parse_send_args(std::span<const std::string_view> args);

// Why `name` is no name for --wav, or empty when it is one. Only WAV files are written, so a file
// name must end in .wav (in any case: x.WAV too), and a name without an extension is refused as
// well (it says no format). A name that leads to something that is there and is not a regular
// file (a pipe, a device) is taken as it is, and so is any name in /dev (/dev/stdout even when
// the shell redirected it to a file).
std::string wav_name_problem(std::string_view name);

std::string send_usage();

// The settings for this run: `base` (the settings file's) corrected, then the options laid over
// it exactly as given (they are already inside their ranges). The overall speed is never above
// the speed, and the tone is always heard: the file's `sound` is the window's mute.
Settings settings_for_run(const Settings& base, const SendOptions& options);

// The on-air settings for this run: `base` (the settings file's), each keying option and
// --weighting given laid over it. `error` (exit status 2) when the key line and the PTT line come
// out the same, which one option given against the file's other line can do.
struct OnAirForRun {
    OnAirSettings on_air;
    std::string error;
};
OnAirForRun on_air_for_run(const OnAirSettings& base, const SendOptions& options);

}  // namespace clatterbox
