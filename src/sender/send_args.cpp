// clatterbox-send's options: parsed against the settings' ranges, then laid over the settings file.
#include "sender/send_args.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <iterator>
#include <sstream>
#include <string>
#include <system_error>
#include <utility>

#include "keyer/signs.h"
#include "settings/settings_rules.h"

namespace clatterbox {

namespace {

// Default stream formatting drops trailing zeros, so a limit of 5.0 reads "5" and 0.5 stays "0.5"
// in the error messages; std::to_string would print "5.000000".
std::string format_number(double v) {
    std::ostringstream s;
    s << v;
    return s.str();
}

// A finite number that fills the whole text, or none.
std::optional<double> parse_number(std::string_view text) {
    // std::from_chars ignores the locale and skips neither blanks nor a leading "+", so " 20" and
    // "+20" are refused. In "20x" it stops at the "x", which leaves ptr short of end. It does
    // accept "inf" and "nan", hence the isfinite test: a NaN compares false with both limits and
    // would slip through the caller's range check.
    double v = 0;
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, v);
    if (text.empty() || ec != std::errc() || ptr != end || !std::isfinite(v)) {
        return std::nullopt;
    }
    return v;
}

// One row for each option that takes a decimal number. The parser finds the row by name, checks
// the value against its range and stores it through the member pointer, so a further option of
// this kind needs a row here and a field in SendOptions but no branch of its own.
struct NumberOption {
    std::string_view name;
    std::optional<double> SendOptions::*field;
    SettingRange range;
    // Follows the limits in the error message; left out together with its space when empty.
    std::string_view unit;
};
constexpr NumberOption NUMBER_OPTIONS[] = {
    {"--wpm", &SendOptions::wpm, WPM_RANGE, "words per minute"},
    {"--overall", &SendOptions::overall, EFFECTIVE_WPM_RANGE, "words per minute"},
    {"--tone", &SendOptions::tone_hz, TONE_RANGE, "Hz"},
    {"--volume", &SendOptions::volume, VOLUME_RANGE, ""},
};

// The options that name a line, and the lines each takes.
struct LineOption {
    std::string_view name;
    std::optional<LineSetting> SendOptions::*field;
    // Whether "none" is an accepted value. The PTT line can be switched off this way; the key line
    // has to be a real line.
    bool takes_none;
};
constexpr LineOption LINE_OPTIONS[] = {
    {"--key-line", &SendOptions::key_line, false},
    {"--ptt-line", &SendOptions::ptt_line, true},
};

// The options that take a whole number.
struct WholeOption {
    std::string_view name;
    std::optional<int> SendOptions::*field;
    // Both limits are themselves allowed. They serve the check and the error message alike, so the
    // two cannot disagree.
    int min;
    int max;
    std::string_view unit;
};
constexpr WholeOption WHOLE_OPTIONS[] = {
    {"--ptt-lead", &SendOptions::ptt_lead_ms, 0, PTT_LEAD_MAX_MS, "ms"},
    {"--ptt-tail", &SendOptions::ptt_tail_ms, 0, PTT_TAIL_MAX_MS, "ms"},
    {"--weighting", &SendOptions::weighting, WEIGHTING_MIN, WEIGHTING_MAX, ""},
};

// Why `text` is no "HOST:PORT" (or "PORT") of a rigctld, or empty when it is one: a port from 1
// to 65535 and a host that is not empty, an IPv6 address in brackets ("[::1]:4532").
std::string rig_address_problem(std::string_view text) {
    // Without a colon the whole text is the port and the host checks are skipped. Otherwise the
    // last colon divides them: "[::1]:4532" gives host "[::1]" and port "4532".
    std::string_view port = text;
    if (const auto colon = text.rfind(':'); colon != std::string_view::npos) {
        std::string_view host = text.substr(0, colon);
        port = text.substr(colon + 1);
        // The brackets must come as a pair. "[::1]" without a port also ends here: its last colon
        // lies inside the address, which leaves "[:" as the host.
        if (host.starts_with('[') != host.ends_with(']') ||
            (host.starts_with('[') && host.size() == 1)) {
            return "an IPv6 address goes in brackets, as in [::1]:4532";
        }
        if (host.empty() || host == "[]") {
            return "the host is missing";
        }
        // An address such as "::1:4532" splits into "::1" and "4532", but nothing shows whether
        // the last group was meant as a port, so colons in a host are accepted only within
        // brackets.
        if (!host.starts_with('[') && host.find(':') != std::string_view::npos) {
            return "an IPv6 address goes in brackets, as in [::1]:4532";
        }
    }
    // Being unsigned, the number cannot take a minus sign. A value such as 70000 is parsed and
    // then refused by the limit, while one too big for the type is reported through ec.
    unsigned number = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
    if (port.empty() || ec != std::errc() || end != port.data() + port.size() || number < 1 ||
        number > 65535) {
        return "the port must be a number from 1 to 65535";
    }
    return {};
}

// Compares the last four characters without regard to case, so "x.WAV" passes, and so does ".wav"
// by itself.
bool ends_in_wav(std::string_view name) {
    constexpr std::string_view EXTENSION = ".wav";
    // A shorter name has to leave here: the subtraction below would wrap round to a huge offset
    // and substr would throw.
    if (name.size() < EXTENSION.size()) {
        return false;
    }
    const std::string_view tail = name.substr(name.size() - EXTENSION.size());
    return std::equal(tail.begin(), tail.end(), EXTENSION.begin(), [](char a, char b) {
        // The cast matters for names with bytes above 127: where char is signed they are negative,
        // and std::tolower is undefined for such values.
        return std::tolower(static_cast<unsigned char>(a)) == b;
    });
}

}  // namespace

// The extension is tested first, so a name ending in .wav is accepted without looking at the file
// system. For other names the answer depends on what is there at the moment of the call.
std::string wav_name_problem(std::string_view name) {
    if (ends_in_wav(name)) {
        return {};
    }
    // A stream rather than a file's name: what it leads to is there and is no regular file (a
    // pipe, a device, a process substitution's /dev/fd/63).
    std::error_code error;
    // status follows symbolic links, so a link to a pipe counts as the pipe. With the error_code
    // overload a name that cannot be examined does not throw but goes on to the checks below.
    const std::filesystem::file_status status =
        std::filesystem::status(std::filesystem::path(name), error);
    if (!error && std::filesystem::exists(status) && !std::filesystem::is_regular_file(status)) {
        return {};
    }
#ifndef _WIN32
    // /dev/stdout and /dev/fd/N lead to whatever the descriptor is, a regular file too when the
    // shell redirected it: still a stream, not a name that says a format.
    if (name.starts_with("/dev/")) {
        return {};
    }
#endif
    std::string problem = "--wav writes only WAV files: the name must end in .wav, not \"";
    problem.append(name).append("\"");
    return problem;
}

// The limits in this text are written by hand, while the parser takes its own from the option
// tables. Changing a range there means changing it here as well.
std::string send_usage() {
    return "Usage: clatterbox-send [--wpm N] [--overall N] [--tone HZ] [--volume V]\n"
           "                       [--weighting N] [--device NAME | --wav FILE] [TEXT...]\n"
           "       clatterbox-send [--wpm N] [--overall N] [--tone HZ] [--volume V] "
           "[--device NAME]\n"
           "                       --listen [[ADDR:]PORT]\n"
           "       clatterbox-send --list-devices\n"
           "Sends TEXT (the arguments joined by spaces, or standard input when there are none) as\n"
           "Morse code on the sound output, starting from the saved settings. Standard input is\n"
           "keyed as it is read: each line from a pipe, each key as typed at a terminal (Ctrl+D\n"
           "ends it; on Windows Ctrl+Z). <AR>, <SK> and other letters in angle brackets are\n"
           "keyed as one prosign.\n"
           "\n"
           "  --wpm N       character speed, 5 to 50 words per minute\n"
           "  --overall N   Farnsworth overall speed, 3 to 50 words per minute (not above --wpm)\n"
           "  --tone HZ     pitch of the tone, 300 to 1200 Hz\n"
           "  --volume V    volume, 0 to 1\n"
           "  --weighting N heavier (above 0) or lighter keying, -50 to 50: each dot and dash\n"
           "                longer or shorter and the gap after it as much the other way, so the\n"
           "                speed stays (the settings file's weighting when left out, else 0)\n"
           "  --device NAME play on the sound output of that name, as --list-devices lists it\n"
           "                (the settings file's output_device when left out, else the default)\n"
           "  --list-devices\n"
           "                list the sound outputs, one name a line, and send nothing\n"
           "  --wav FILE    write a 48000 Hz 16-bit mono WAV file instead of playing; FILE ends\n"
           "                in .wav, or is a pipe or device such as /dev/stdout\n"
           "  --listen [ADDR:]PORT\n"
           "                key what a logger sends with cwdaemon's network protocol to this\n"
           "                IPv4 address and UDP port (127.0.0.1 when ADDR is left out; the\n"
           "                option alone: 127.0.0.1:6789) until stopped or told to exit\n"
           "\n"
           "Keying a transmitter (each laid over the settings file's value for this run):\n"
           "  --key-port PORT\n"
           "                key through this serial port's line (/dev/ttyUSB0, COM3)\n"
           "  --key-line dtr|rts\n"
           "                the line that keys (dtr unless set)\n"
           "  --ptt-line rts|dtr|none\n"
           "                the line that switches PTT, never the key line (none unless set)\n"
           "  --ptt-lead MS PTT on before the first element, 0 to 500 ms (50 unless set)\n"
           "  --ptt-tail MS PTT held after the last element, 0 to 2000 ms (200 unless set)\n"
           "  --rig HOST:PORT\n"
           "                PTT through rigctld at this address (PORT alone: 127.0.0.1)\n"
           "  --help        show this help\n";
}

// Goes through the arguments once and returns at the first error, with the options before it
// already filled in, so a caller must look at `error` before using `options`. When an option is
// repeated the last value stands. Rules that involve two options wait until the loop is over,
// because they may come in either order.
ParsedArgs parse_send_args(std::span<const std::string_view> args) {
    ParsedArgs result;
    SendOptions& opt = result.options;
    bool options_done = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view arg = args[i];
        // Text and options may be mixed: in "CQ --wpm 20 DE" the words are CQ and DE. An empty
        // argument and a lone "-" count as words. Anything else that starts with "-" is taken for
        // an option, so text such as "-5" has to come after "--".
        if (options_done || arg.size() < 2 || arg.substr(0, 1) != "-" || arg == "-") {
            opt.words.emplace_back(arg);
            continue;
        }
        if (arg == "--") {
            options_done = true;
            continue;
        }
        // Parsing goes on after this, so a mistake later in the line is still reported as an
        // error. The whole argument is compared, which leaves "--help=x" to end as an unknown
        // option.
        if (arg == "--help" || arg == "-h") {
            opt.help = true;
            continue;
        }
        std::string_view name = arg;
        std::optional<std::string_view> value;
        // Only the first "=" divides, so "--device=a=b" names the output "a=b". "--wpm=" yields a
        // value that is present but empty, which is different from having none: the next argument
        // is then not taken.
        if (const auto eq = arg.find('='); eq != std::string_view::npos) {
            name = arg.substr(0, eq);
            value = arg.substr(eq + 1);
        }
        // Makes sure `value` is set, taking the next argument when there was no "=". Moving `i` on
        // here keeps the loop from reading that argument again. It is taken even when it starts
        // with "-", as "--weighting -10" needs. On false the error is already set and the caller
        // just returns. It is called only once the name is recognised, so an unknown option does
        // not swallow its neighbour.
        auto take_value = [&]() -> bool {
            if (value) {
                return true;
            }
            if (i + 1 >= args.size()) {
                result.error = std::string(name) + " needs a value";
                return false;
            }
            value = args[++i];
            return true;
        };
        if (name == "--listen") {
            // Without a value of its own it takes the next word only when that is not an option:
            // a listening run has no text, so the word can only be the address.
            if (!value && i + 1 < args.size() && !args[i + 1].starts_with("-")) {
                value = args[++i];
            }
            // The default applies only when there is no value at all; "--listen=" passes its empty
            // text to the address parser.
            const net::ParsedAddress address = value ? net::parse_listen_address(*value)
                                                     : net::ParsedAddress{net::DEFAULT_LISTEN, {}};
            if (!address.address) {
                result.error = "--listen: " + address.error;
                return result;
            }
            opt.listen = address.address;
            continue;
        }
        if (name == "--key-port" || name == "--rig") {
            if (!take_value()) {
                return result;
            }
            if (name == "--key-port") {
                // Only an empty name is refused here; the parser does not try to open the port.
                if (value->empty()) {
                    result.error = "--key-port needs a serial device, such as /dev/ttyUSB0";
                    return result;
                }
                opt.key_port = std::string(*value);
            } else {
                // The check returns only a message, and the address is stored as it was typed, so
                // a PORT alone is kept without a host.
                if (std::string problem = rig_address_problem(*value); !problem.empty()) {
                    result.error = "--rig: ";
                    result.error.append(problem).append(", not \"").append(*value).append("\"");
                    return result;
                }
                opt.rig = std::string(*value);
            }
            continue;
        }
        // A name missing from this table falls through to the next one. No name stands in two
        // tables, so the order of the lookups does not affect the result.
        if (const auto* line = std::find_if(std::begin(LINE_OPTIONS), std::end(LINE_OPTIONS),
                                            [&](const LineOption& o) { return o.name == name; });
            line != std::end(LINE_OPTIONS)) {
            if (!take_value()) {
                return result;
            }
            const std::optional<LineSetting> named = line_setting_named(*value);
            // "--ptt-line none" stores LineSetting::none, which is not the same as leaving the
            // option out: it overrides a PTT line set in the settings file, while an empty
            // optional keeps that line.
            if (!named || (*named == LineSetting::none && !line->takes_none)) {
                std::string error(name);
                error.append(line->takes_none ? " must be rts, dtr or none"
                                              : " must be dtr or rts");
                error.append(", not \"").append(*value).append("\"");
                result.error = std::move(error);
                return result;
            }
            opt.*(line->field) = *named;
            continue;
        }
        if (const auto* whole = std::find_if(std::begin(WHOLE_OPTIONS), std::end(WHOLE_OPTIONS),
                                             [&](const WholeOption& o) { return o.name == name; });
            whole != std::end(WHOLE_OPTIONS)) {
            if (!take_value()) {
                return result;
            }
            // "12.5" is refused because parsing stops at the point, before the end of the text. A
            // minus sign is accepted, as weighting needs, and a number too big for int is reported
            // through ec.
            int v = 0;
            const auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), v);
            if (value->empty() || ec != std::errc() || end != value->data() + value->size() ||
                v < whole->min || v > whole->max) {
                std::string error(name);
                error.append(" must be a whole number from ").append(std::to_string(whole->min));
                error.append(" to ").append(std::to_string(whole->max));
                if (!whole->unit.empty()) {
                    error.append(" ").append(whole->unit);
                }
                error.append(", not \"").append(*value).append("\"");
                result.error = std::move(error);
                return result;
            }
            opt.*(whole->field) = v;
            continue;
        }
        // Compares the whole argument, since this option takes no value: "--list-devices=x" is
        // reported as unknown.
        if (arg == "--list-devices") {
            opt.list_devices = true;
            continue;
        }
        if (name == "--device") {
            if (!take_value()) {
                return result;
            }
            if (value->empty()) {
                result.error = "--device needs an output's name (clatterbox-send --list-devices)";
                return result;
            }
            opt.device = std::string(*value);
            continue;
        }
        if (name == "--wav") {
            if (!take_value()) {
                return result;
            }
            if (value->empty()) {
                result.error = "--wav needs a file name";
                return result;
            }
            // Checked while parsing, so an unsuitable name is reported as a usage error before any
            // file is written.
            if (std::string problem = wav_name_problem(*value); !problem.empty()) {
                result.error = std::move(problem);
                return result;
            }
            opt.wav = std::string(*value);
            continue;
        }
        const auto* number = std::find_if(std::begin(NUMBER_OPTIONS), std::end(NUMBER_OPTIONS),
                                          [&](const NumberOption& o) { return o.name == name; });
        // This is the last lookup, so a name not found here belongs to no option. The message
        // quotes the whole argument, including any "=value".
        if (number == std::end(NUMBER_OPTIONS)) {
            result.error = "unknown option " + std::string(arg);
            return result;
        }
        if (!take_value()) {
            return result;
        }
        const std::optional<double> v = parse_number(*value);
        const SettingRange r = number->range;
        // Both limits are allowed. With the 5 to 50 of --wpm, "60" gives: --wpm must be a number
        // from 5 to 50 words per minute, not "60".
        if (!v || *v < r.min || *v > r.max) {
            // Appended piece by piece: GCC 12 at -O3 takes a literal put in front of a string
            // for an overlapping copy (-Wrestrict), a false warning that stops the Release build.
            std::string error(name);
            error.append(" must be a number from ").append(format_number(r.min));
            error.append(" to ").append(format_number(r.max));
            if (!number->unit.empty()) {
                error.append(" ").append(number->unit);
            }
            error.append(", not \"").append(*value).append("\"");
            result.error = std::move(error);
            return result;
        }
        opt.*(number->field) = *v;
    }
    // Only the first conflict found is reported. Words conflict with --listen wherever they stand:
    // in "--listen 7000 CQ" the 7000 is the address and CQ is left over as text.
    if (opt.listen && !opt.words.empty()) {
        result.error = "--listen takes its text from the network, not from the command line";
    } else if (opt.listen && opt.wav) {
        result.error = "--listen and --wav cannot be used together";
    } else if (opt.key_line && opt.ptt_line && *opt.key_line == *opt.ptt_line) {
        result.error = "--key-line and --ptt-line cannot both be ";
        result.error.append(line_setting_name(*opt.key_line));
    } else if (opt.weighting.value_or(0) != 0 && opt.wav) {
        result.error = "--wav writes the standard timing: --weighting cannot be used with it";
    } else if (opt.weighting && opt.listen) {
        result.error =
            "--weighting is for text from the command line or standard input, not for "
            "--listen";
    } else if (opt.device && opt.wav) {
        result.error = "--device and --wav cannot be used together: a WAV file is no output";
    }
    return result;
}

// Works on a corrected copy and leaves `base` as it was. The correction has to come before the
// options, or it could alter values the user gave. The overall speed is limited at the end, when
// both speeds are final: "--wpm 12" over a saved overall speed of 15 needs it although --overall
// was not given.
Settings settings_for_run(const Settings& base, const SendOptions& options) {
    Settings s = correct_settings(base);
    // The parser let through only values inside the ranges; the engine takes any of them, so
    // they are used as the user wrote them, not moved to the slider's steps.
    if (options.wpm) {
        s.wpm = static_cast<float>(*options.wpm);
    }
    if (options.overall) {
        // Giving an overall speed also switches Farnsworth timing on, even when the settings file
        // has it off. Without the option both the file's switch and its speed are kept.
        s.farnsworth = true;
        s.effective_wpm = static_cast<float>(*options.overall);
    }
    if (options.tone_hz) {
        s.tone_hz = static_cast<float>(*options.tone_hz);
    }
    if (options.volume) {
        s.volume = static_cast<float>(*options.volume);
    }
    // The window's "Sound on" mutes the window; the sender is there to be heard or written.
    s.sound = true;
    // As the window does after its speed sliders: the overall speed never above the speed.
    clamp_overall_speed(s);
    return s;
}

// Copies `base`, replaces what the options give and then checks the combined lines, as a clash may
// arise only from the mixture. The settings are filled in even when `error` is set, so the caller
// must check that first.
OnAirForRun on_air_for_run(const OnAirSettings& base, const SendOptions& options) {
    OnAirForRun run{base, {}};
    // A reference into `run`, so that the assignments below change the object that is returned.
    OnAirSettings& on_air = run.on_air;
    if (options.key_port) {
        on_air.key_port = options.key_port;
    }
    if (options.key_line) {
        on_air.key_line = *options.key_line;
    }
    if (options.ptt_line) {
        on_air.ptt_line = *options.ptt_line;
    }
    // Tests whether the option was given, not whether it is nonzero: "--ptt-lead 0" replaces the
    // file's lead with none.
    if (options.ptt_lead_ms) {
        on_air.ptt_lead_ms = *options.ptt_lead_ms;
    }
    if (options.ptt_tail_ms) {
        on_air.ptt_tail_ms = *options.ptt_tail_ms;
    }
    if (options.rig) {
        on_air.rig = options.rig;
    }
    if (options.weighting) {
        on_air.weighting = *options.weighting;
    }
    // Both options given the same line were refused by the parser; here one of them meets the
    // settings file's other line.
    if (on_air.ptt_line != LineSetting::none && on_air.ptt_line == on_air.key_line) {
        // The two lines are equal here, so one name serves both messages. With ptt_line rts in the
        // file, "--key-line rts" gets the first message, which points to the option that resolves
        // the clash. A ptt_line of none uses no line and cannot clash.
        const std::string line(line_setting_name(on_air.key_line));
        run.error =
            options.key_line
                ? "--key-line " + line + " is the settings file's ptt_line too: give --ptt-line"
                : "--ptt-line " + line + " is the settings file's key_line too: give --key-line";
    }
    return run;
}

}  // namespace clatterbox
