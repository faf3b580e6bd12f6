// clatterbox-send, the command-line sender: its options, the settings it starts from, the WAV
// writer and the run itself, as a library so that tests can call every piece.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/settings.h"

namespace clatterbox {

inline constexpr std::uint32_t WAV_RATE = 48000;

// Exit statuses of clatterbox-send.
inline constexpr int SEND_OK = 0;
inline constexpr int SEND_FAILED = 1;     // the WAV file could not be written
inline constexpr int SEND_BAD_USAGE = 2;  // unknown option, bad or out-of-range value

struct SendOptions {
    std::optional<double> wpm;
    std::optional<double> overall;  // Farnsworth overall speed; none: the settings' own choice
    std::optional<double> tone_hz;
    std::optional<double> volume;
    std::optional<std::string> wav;
    std::vector<std::string> words;  // the text; none: read standard input
    bool help = false;
};

// Either options or, for a usage error, the message to print (exit status 2).
struct ParsedArgs {
    SendOptions options;
    std::string error;
};

// `args` without the program name. "--opt VALUE" and "--opt=VALUE"; "--" ends the options.
ParsedArgs parse_send_args(std::span<const std::string_view> args);

std::string send_usage();

// Brings every value into the window's ranges and steps, as its first frame does: clamp, then
// round to the step (halves away from zero, in double); the overall speed never above the speed.
Settings correct_settings(Settings settings);

// The settings for this run: `base` corrected, then the options laid over it.
Settings settings_for_run(const Settings& base, const SendOptions& options);

// The overall speed that goes to the Keyer: with Farnsworth spacing the smaller of the two
// speeds, without it the speed itself.
float overall_speed(const Settings& settings);

// The window's notice about characters without a code; empty for 0.
std::string dropped_notice(std::size_t dropped);

// Renders `chars` at WAV_RATE, mono, with `settings` until the Keyer is idle, and writes a 16-bit
// PCM WAV file to `out`. False if the stream failed or the data would not fit a WAV file.
bool write_wav(std::ostream& out, const Settings& settings, std::span<const char32_t> chars);

// The whole program: parses `args`, reads the text (from `in` when there are no words), sends or
// writes the file, and returns the exit status. Messages go to `out` (help) and `err`.
int run_send(std::span<const std::string_view> args, std::istream& in, std::ostream& out,
             std::ostream& err);

}  // namespace clatterbox
