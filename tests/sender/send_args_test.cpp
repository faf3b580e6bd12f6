// clatterbox-send's options: what is accepted and refused, and the settings a run starts from.
#include "sender/send_args.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "settings/settings_rules.h"

namespace clatterbox {
namespace {

// Takes the list by value so that a test can write it in braces at the call. The views inside
// point at string literals, which live for the whole program, so nothing in a result can be left
// dangling by the list going away.
ParsedArgs parse(std::vector<std::string_view> args) {
    return parse_send_args(args);
}

// Runs each row through the parser and compares the options it names, given or not. An option left
// out has to come back as an empty optional, not as some default number, because the settings are
// merged in later and must be able to tell "not given" from a value.
TEST(SendArgs, Accepted) {
    // Filled by position: the arguments, then the four numbers, the WAV name and the words. An
    // empty pair of braces means that the option must be absent from the result.
    struct Row {
        std::vector<std::string_view> args;
        std::optional<double> wpm, overall, tone, volume;
        std::optional<std::string> wav;
        std::vector<std::string> words;
    };
    // The range rows pair with those in Refused: 5 and 50 pass for --wpm where 4 and 50.5 fail,
    // and 3 passes for --overall where 2.9 fails. Move both tests together when a limit changes.
    const Row rows[] = {
        // Nothing: the text comes from standard input.
        {{}, {}, {}, {}, {}, {}, {}},
        // Words in any position around the options.
        {{"paris", "--wpm", "25", "paris"}, 25, {}, {}, {}, {}, {"paris", "paris"}},
        // The "=" form, fractions and every option.
        {{"--wpm=20", "--overall=10", "--tone=655", "--volume=0.25", "--wav=out.wav", "cq"},
         20,
         10,
         655,
         0.25,
         "out.wav",
         {"cq"}},
        // The ends of the ranges are inside them.
        {{"--wpm", "5", "--overall", "3", "--tone", "1200", "--volume", "0"},
         5,
         3,
         1200,
         0,
         {},
         {}},
        {{"--wpm", "50", "--overall", "50", "--tone", "300", "--volume", "1"},
         50,
         50,
         300,
         1,
         {},
         {}},
        // "--" ends the options, so text may start with a dash; a lone "-" is text.
        {{"--", "--wpm", "-"}, {}, {}, {}, {}, {}, {"--wpm", "-"}},
        // A later option wins.
        {{"--wpm", "10", "--wpm", "12"}, 12, {}, {}, {}, {}, {}},
        // A WAV file's name ends in .wav in any case; a device is taken under any name.
        {{"--wav", "Practice.Wav"}, {}, {}, {}, {}, "Practice.Wav", {}},
#ifndef _WIN32
        {{"--wav", "/dev/null"}, {}, {}, {}, {}, "/dev/null", {}},
        {{"--wav=/dev/stdout"}, {}, {}, {}, {}, "/dev/stdout", {}},
#endif
    };
    for (const Row& r : rows) {
        const ParsedArgs p = parse(r.args);
        EXPECT_EQ(p.error, "");
        EXPECT_EQ(p.options.wpm, r.wpm);
        EXPECT_EQ(p.options.overall, r.overall);
        EXPECT_EQ(p.options.tone_hz, r.tone);
        // For "--volume 0" this wants an optional that holds 0. A parser that treated zero as "not
        // given" would fail here.
        EXPECT_EQ(p.options.volume, r.volume);
        EXPECT_EQ(p.options.wav, r.wav);
        EXPECT_EQ(p.options.words, r.words);
        EXPECT_FALSE(p.options.help);
    }
    EXPECT_TRUE(parse({"--help"}).options.help);
    // The short form, and after a word: help is recognised wherever it stands.
    EXPECT_TRUE(parse({"x", "-h"}).options.help);
}

// --weighting takes a whole number within the Keyer's range and reaches the Keyer as given.
TEST(SendArgs, Weighting) {
    // The expected weighting is compared just for rows whose error is empty; a refused row leaves
    // it blank because the options of a failed parse are not looked at.
    struct Row {
        std::vector<std::string_view> args;
        std::optional<int> weighting;
        const char* error;
    };
    // Zero is a value like any other here, and the refusal with --wav depends on the value, not on
    // the option being present: 0 with --wav passes, 10 with --wav is refused. "-50" as a separate
    // argument is taken as the option's value although it starts with a dash.
    const Row rows[] = {
        {{"cq"}, std::nullopt, ""},  // none: the standard timing
        {{"--weighting", "-50", "cq"}, -50, ""},
        {{"--weighting=50"}, 50, ""},
        {{"--weighting", "0", "--weighting", "12"}, 12, ""},  // a later one wins
        {{"--weighting", "0", "--wav", "x.wav"}, 0, ""},      // the standard timing written
        {{"--weighting", "51"},
         {},
         "--weighting must be a whole number from -50 to 50, not \"51\""},
        {{"--weighting", "-51"},
         {},
         "--weighting must be a whole number from -50 to 50, not \"-51\""},
        {{"--weighting", "2.5"},
         {},
         "--weighting must be a whole number from -50 to 50, not \"2.5\""},
        {{"--weighting", "+5"},
         {},
         "--weighting must be a whole number from -50 to 50, not \"+5\""},
        {{"--weighting="}, {}, "--weighting must be a whole number from -50 to 50, not \"\""},
        {{"--weighting"}, {}, "--weighting needs a value"},
        {{"--weighting", "10", "--wav", "x.wav"},
         {},
         "--wav writes the standard timing: --weighting cannot be used with it"},
        {{"--weighting", "10", "--listen"},
         {},
         "--weighting is for text from the command line or standard input, not for --listen"},
    };
    for (const Row& r : rows) {
        const ParsedArgs p = parse(r.args);
        // The whole message is compared here, not a fragment of it as in Refused, so any change of
        // wording shows up. For an accepted row this demands an empty error.
        EXPECT_EQ(p.error, r.error) << r.args[0] << " " << r.args.size();
        // The first character being the terminator means an empty string, that is, a row that must
        // be accepted.
        if (*r.error == 0) {
            EXPECT_EQ(p.options.weighting, r.weighting) << r.args.size();
        }
    }
    EXPECT_NE(send_usage().find("--weighting N"), std::string::npos);
    // The settings file's weighting for the run, --weighting's laid over it.
    OnAirSettings file;
    // Any value that differs from those given below would do: -20 has to survive when no option is
    // given, and has to give way to 15.
    file.weighting = -20;
    EXPECT_EQ(on_air_for_run(file, parse({"cq"}).options).on_air.weighting, -20);
    EXPECT_EQ(on_air_for_run(file, parse({"--weighting", "15"}).options).on_air.weighting, 15);
    // An explicit 0 replaces the file's -20. The merge therefore has to ask whether the option was
    // given, not whether its value is non-zero.
    EXPECT_EQ(on_air_for_run(file, parse({"--weighting", "0"}).options).on_air.weighting, 0);
}

// Checks the device name and the listing flag together with the words, so that a name wrongly left
// among the text, or a word swallowed as a name, fails the row.
TEST(SendArgs, OutputDevice) {
    struct Row {
        std::vector<std::string_view> args;
        std::optional<std::string> device;
        bool list = false;
        std::vector<std::string> words;
    };
    const Row rows[] = {
        {{"cq"}, {}, false, {"cq"}},  // none: the settings file's choice, else the default
        // Names as SDL lists them: spaces, brackets and a leading dash are part of them.
        {{"--device", "Built-in Audio Analog Stereo", "cq"},
         "Built-in Audio Analog Stereo",
         false,
         {"cq"}},
        {{"--device=Null Output (2)"}, "Null Output (2)", false, {}},
        {{"--device", "-odd-"}, "-odd-", false, {}},
        {{"--list-devices"}, {}, true, {}},
        {{"--device", "A", "--listen"}, "A", false, {}},  // a listening run on that output
    };
    for (const Row& r : rows) {
        const ParsedArgs p = parse(r.args);
        EXPECT_EQ(p.error, "");
        EXPECT_EQ(p.options.device, r.device);
        EXPECT_EQ(p.options.list_devices, r.list);
        // With "--device", "-odd-" the words must stay empty: the dashed argument belongs to the
        // option, and is neither text nor an unknown option.
        EXPECT_EQ(p.options.words, r.words);
    }
}

// The value of --listen is optional and may be partial. Alone it gives the loopback address and
// port 6789, a bare number replaces the port alone, and an address with a port replaces both.
TEST(SendArgs, ListenAddress) {
    struct Row {
        std::vector<std::string_view> args;
        net::ListenAddress address;
        std::optional<double> wpm;
    };
    // In the second row --listen is followed by another option, which must not be taken as its
    // value: the default address stands and --wpm still gets its 25.
    const Row rows[] = {
        {{"--listen"}, {"127.0.0.1", 6789}, {}},
        {{"--listen", "--wpm", "25"}, {"127.0.0.1", 6789}, 25},
        {{"--listen", "7000"}, {"127.0.0.1", 7000}, {}},
        {{"--wpm", "25", "--listen", "192.168.1.2:6789"}, {"192.168.1.2", 6789}, 25},
        {{"--listen=0.0.0.0:6790"}, {"0.0.0.0", 6790}, {}},
    };
    for (const Row& r : rows) {
        const ParsedArgs p = parse(r.args);
        EXPECT_EQ(p.error, "");
        // Stops the test if the address is absent, since the next line dereferences the optional
        // and that is undefined when it is empty.
        ASSERT_TRUE(p.options.listen) << r.args.size();
        EXPECT_EQ(*p.options.listen, r.address);
        EXPECT_EQ(p.options.wpm, r.wpm);
        // The "7000" after --listen was used up as its value. Left among the words, it would be
        // text to send, which --listen refuses.
        EXPECT_TRUE(p.options.words.empty());
    }
    EXPECT_FALSE(parse({"cq"}).options.listen);
}

// Each row has to fail with a message that contains the given text. Besides single bad values, it
// covers options that exclude each other, and the word "cq" is refused both before and after
// --listen, so that check cannot depend on the order of arguments.
TEST(SendArgs, Refused) {
    struct Row {
        std::vector<std::string_view> args;
        const char* message;
    };
    // "--listen=" with nothing after the sign is an error about the port, unlike a bare --listen:
    // an empty value is not the same as none, and the "x" behind it is not borrowed as the value.
    const Row rows[] = {
        {{"--wpm", "4"}, "--wpm must be a number from 5 to 50 words per minute, not \"4\""},
        {{"--wpm=50.5"}, "--wpm must be a number from 5 to 50 words per minute, not \"50.5\""},
        {{"--overall", "2.9"}, "--overall must be a number from 3 to 50 words per minute"},
        {{"--tone", "1201"}, "--tone must be a number from 300 to 1200 Hz, not \"1201\""},
        {{"--tone", "299"}, "--tone must be a number from 300 to 1200 Hz"},
        {{"--volume", "1.5"}, "--volume must be a number from 0 to 1, not \"1.5\""},
        {{"--volume", "-0.1"}, "--volume must be a number from 0 to 1"},
        {{"--wpm", "fast"}, "--wpm must be a number"},   // not a number
        {{"--wpm", "20x"}, "--wpm must be a number"},    // trailing text
        {{"--wpm", "nan"}, "--wpm must be a number"},    // not finite
        {{"--tone", "inf"}, "--tone must be a number"},  // not finite
        {{"--wpm="}, "--wpm must be a number"},          // empty
        {{"--wpm"}, "--wpm needs a value"},              // missing at the end
        {{"--wav"}, "--wav needs a value"},
        {{"--wav="}, "--wav needs a file name"},
        // Only WAV files are written: a name must say so, before anything is written.
        {{"--wav", "x.mp3"},
         "--wav writes only WAV files: the name must end in .wav, not \"x.mp3\""},
        {{"--wav=take.wav.mp3"}, "the name must end in .wav, not \"take.wav.mp3\""},
        {{"--wav", "practice"}, "the name must end in .wav, not \"practice\""},
        {{"--wav", "x.wav/"}, "the name must end in .wav, not \"x.wav/\""},
        {{"--speed", "20"}, "unknown option --speed"},
        {{"-x"}, "unknown option -x"},
        {{"--listen", "0"}, "--listen: the port must be a number from 1 to 65535, not \"0\""},
        {{"--listen=host:6789"}, "--listen: \"host\" is not an IPv4 address such as 127.0.0.1"},
        {{"--listen=", "x"}, "--listen: the port must be a number"},
        {{"--listen", "6789", "cq"}, "--listen takes its text from the network"},
        {{"cq", "--listen"}, "--listen takes its text from the network"},
        {{"--listen", "--wav", "x.wav"}, "--listen and --wav cannot be used together"},
        {{"--device"}, "--device needs a value"},
        {{"--device="}, "--device needs an output's name (clatterbox-send --list-devices)"},
        {{"--device", "A", "--wav", "x.wav"}, "--device and --wav cannot be used together"},
        {{"--list-devices=x"}, "unknown option --list-devices=x"},
    };
    for (const Row& r : rows) {
        const ParsedArgs p = parse(r.args);
        // A search rather than an equality, so a row may quote just the part that matters: "--wpm
        // must be a number" matches the longer message with the range. A row that is wrongly
        // accepted fails too, because its empty error contains none of these texts.
        EXPECT_NE(p.error.find(r.message), std::string::npos)
            << "got \"" << p.error << "\", want \"" << r.message << "\"";
    }
}

// The steps build on each other: options set on `o` stay in force until it is reset, so their
// order matters.
TEST(SendSettings, OptionsOverrideTheSettings) {
    Settings saved;  // 20 wpm, 12 overall, Farnsworth off
    SendOptions o;
    EXPECT_EQ(overall_speed(settings_for_run(saved, o)), 20.0f);  // Farnsworth off: the speed

    o.overall = 10;  // turns Farnsworth spacing on
    Settings s = settings_for_run(saved, o);
    EXPECT_TRUE(s.farnsworth);
    EXPECT_EQ(overall_speed(s), 10.0f);

    // The overall speed of 10 from the step above is still set. The result is the lower of the
    // two, 8, since the overall speed may not exceed the speed itself.
    o.wpm = 8;  // the overall speed follows a lower speed down
    s = settings_for_run(saved, o);
    EXPECT_EQ(s.effective_wpm, 8.0f);

    saved.farnsworth = true;
    // Drops the earlier speed options. Otherwise the overall speed of 10 would still override the
    // saved 12 that the last check expects.
    o = {};
    o.wpm = 25.5;  // an option between the slider's steps is used as given
    o.tone_hz = 655;
    o.volume = 0.3;
    s = settings_for_run(saved, o);
    EXPECT_EQ(s.wpm, 25.5f);
    EXPECT_EQ(s.tone_hz, 655.0f);
    EXPECT_EQ(s.volume, 0.3f);
    EXPECT_EQ(overall_speed(s), 12.0f);  // the settings' own Farnsworth choice
}

// Values from options pass through unrounded, while those from the file are rounded to steps and
// clamped to their ranges. Each row names its own file settings, so both treatments can be seen
// side by side in one result.
TEST(SendSettings, OptionsAreUsedExactlyAndOnlyTheFileIsCorrected) {
    struct Row {
        std::vector<std::string_view> args;
        Settings file;
        float wpm, overall, tone, volume;
    };
    // Farnsworth is on in each of these because overall_speed gives the plain speed when it is
    // off, which would hide the effective speed under test. Members not named keep their defaults.
    const auto file = [](float wpm, float eff, float tone, float volume) {
        return Settings{.wpm = wpm,
                        .effective_wpm = eff,
                        .farnsworth = true,
                        .tone_hz = tone,
                        .volume = volume};
    };
    // These values already lie on the steps, so any change in a row that uses them comes from the
    // option.
    const Settings plain = file(20, 12, 650, 0.5f);
    // In the first file row, 5.5 becomes 6, the effective 12 is then held down to that 6, and 655
    // goes to 660. In the last row the option's 22.5 stays as it is, while the file's 5.2 becomes
    // 5, 1204 is clamped to 1200 and volume 2 to 1. A volume of 0.333 is kept, so volume is not
    // rounded to a coarse step.
    const Row rows[] = {
        {{"--wpm", "5.5"}, plain, 5.5f, 5.5f, 650, 0.5f},  // the overall speed follows it down
        {{"--tone", "655"}, plain, 20, 12, 655, 0.5f},
        {{"--tone", "300.5", "--volume", "0.333"}, plain, 20, 12, 300.5f, 0.333f},
        {{"--wpm", "49.9", "--overall", "3.25"}, plain, 49.9f, 3.25f, 650, 0.5f},
        {{"--wpm=12.345"}, plain, 12.345f, 12, 650, 0.5f},
        // The same values from the file are brought to the window's steps.
        {{}, file(5.5f, 12, 655, 0.5f), 6, 6, 660, 0.5f},
        {{}, file(22.5f, 3.25f, 300.5f, 0.333f), 23, 3, 300, 0.333f},
        // An option replaces the file's value; the rest of the file is still corrected.
        {{"--wpm", "22.5"}, file(7.4f, 5.2f, 1204, 2), 22.5f, 5, 1200, 1},
    };
    for (const Row& r : rows) {
        const ParsedArgs p = parse_send_args(r.args);
        // A row that does not parse would go on to test default options, so the test stops here
        // instead.
        ASSERT_EQ(p.error, "");
        const Settings s = settings_for_run(r.file, p.options);
        EXPECT_EQ(s.wpm, r.wpm) << r.args.size();
        // Read through overall_speed rather than from the field, so the Farnsworth flag counts as
        // well.
        EXPECT_EQ(overall_speed(s), r.overall) << r.wpm;
        EXPECT_EQ(s.tone_hz, r.tone) << r.wpm;
        EXPECT_EQ(s.volume, r.volume) << r.wpm;
    }
}

// The saved sound switch is overridden both with no options at all and with a volume given, so
// turning it back on does not hinge on --volume.
TEST(SendSettings, TheWindowsMuteNeverSilencesTheSender) {
    Settings muted;
    muted.sound = false;
    EXPECT_TRUE(settings_for_run(muted, {}).sound);
    SendOptions o;
    o.volume = 0.7;
    EXPECT_TRUE(settings_for_run(muted, o).sound);
}

TEST(SendArgs, KeyingOptions) {
    using L = LineSetting;
    // `run` is the complete expected result, not just what changed: the comparison covers the
    // fields the options did not touch.
    struct Row {
        std::vector<std::string_view> args;
        OnAirSettings file;  // the settings file's on-air settings
        OnAirSettings run;   // the run's
    };
    // The defaults, which the last row spells out: no device, no port, key on dtr, no PTT line, a
    // lead of 50 and a tail of 200.
    const OnAirSettings plain;
    // Each value listed differs from its default, so a field that the merge drops or resets shows
    // up as a mismatch.
    const OnAirSettings filed{"Headset", "/dev/ttyS0", L::rts, L::dtr, 10, 20, "host:1"};
    // The swapped lines need both options applied before a clash is looked for. Laying --key-line
    // dtr alone over this file would meet its ptt_line, also dtr, although the finished pair of
    // dtr and rts is valid.
    const Row rows[] = {
        // No option: the file's, whatever it holds.
        {{}, plain, plain},
        {{}, filed, filed},
        // Each option, both forms, laid over the file's value.
        {{"--key-port", "/dev/ttyUSB0", "--key-line=rts", "--ptt-line", "dtr", "--ptt-lead=0",
          "--ptt-tail", "2000", "--rig", "[::1]:4532"},
         plain,
         {std::nullopt, "/dev/ttyUSB0", L::rts, L::dtr, 0, 2000, "[::1]:4532"}},
        {{"--key-port=COM3", "--ptt-lead", "500", "--ptt-tail=0", "--rig=4532"},
         filed,
         {"Headset", "COM3", L::rts, L::dtr, 500, 0, "4532"}},
        // The lines swapped, and PTT off, against the file's.
        {{"--key-line", "dtr", "--ptt-line", "rts"},
         filed,
         {"Headset", "/dev/ttyS0", L::dtr, L::rts, 10, 20, "host:1"}},
        {{"--key-line", "dtr", "--ptt-line", "none"},
         filed,
         {"Headset", "/dev/ttyS0", L::dtr, L::none, 10, 20, "host:1"}},
        {{"--rig", "radio.local:4532"},
         plain,
         {std::nullopt, std::nullopt, L::dtr, L::none, 50, 200, "radio.local:4532"}},
    };
    for (const Row& r : rows) {
        const ParsedArgs p = parse(r.args);
        ASSERT_EQ(p.error, "") << r.args.size();
        const OnAirForRun run = on_air_for_run(r.file, p.options);
        // Parsing sees just the command line, so a clash with the file's lines is reported here,
        // in a second error that callers have to check as well.
        EXPECT_EQ(run.error, "");
        EXPECT_EQ(run.on_air, r.run) << r.args.size();
    }
}

// Refusals come at two stages: parse rejects what is wrong on the command line by itself, and
// on_air_for_run rejects a line that clashes with the one from the file.
TEST(SendArgs, KeyingOptionsRefused) {
    struct Row {
        std::vector<std::string_view> args;
        const char* message;
    };
    // A --rig value without a colon is read as a port, as "4532" is in the test above, so "host"
    // is refused for its port and not for a missing one. The limits of 500 and 2000 ms are
    // accepted there; 501 and 2001 fail here.
    const Row rows[] = {
        {{"--key-port"}, "--key-port needs a value"},
        {{"--key-port="}, "--key-port needs a serial device, such as /dev/ttyUSB0"},
        {{"--key-line", "none"}, "--key-line must be dtr or rts, not \"none\""},
        {{"--key-line", "DTR"}, "--key-line must be dtr or rts, not \"DTR\""},
        {{"--ptt-line", "cts"}, "--ptt-line must be rts, dtr or none, not \"cts\""},
        {{"--key-line", "rts", "--ptt-line", "rts"},
         "--key-line and --ptt-line cannot both be rts"},
        {{"--ptt-lead", "501"}, "--ptt-lead must be a whole number from 0 to 500 ms, not \"501\""},
        {{"--ptt-lead", "-1"}, "--ptt-lead must be a whole number from 0 to 500 ms"},
        {{"--ptt-lead", "12.5"}, "--ptt-lead must be a whole number from 0 to 500 ms"},
        {{"--ptt-lead="}, "--ptt-lead must be a whole number from 0 to 500 ms, not \"\""},
        {{"--ptt-tail", "2001"},
         "--ptt-tail must be a whole number from 0 to 2000 ms, not \"2001\""},
        {{"--ptt-tail", "1e3"}, "--ptt-tail must be a whole number from 0 to 2000 ms"},
        {{"--ptt-tail"}, "--ptt-tail needs a value"},
        {{"--rig", "host"}, "--rig: the port must be a number from 1 to 65535, not \"host\""},
        {{"--rig", "host:0"}, "--rig: the port must be a number from 1 to 65535"},
        {{"--rig", "host:65536"}, "--rig: the port must be a number from 1 to 65535"},
        {{"--rig", ":4532"}, "--rig: the host is missing, not \":4532\""},
        {{"--rig", "::1:4532"}, "--rig: an IPv6 address goes in brackets, as in [::1]:4532"},
        {{"--rig", "[::1:4532"}, "--rig: an IPv6 address goes in brackets"},
        {{"--rig="}, "--rig: the port must be a number from 1 to 65535, not \"\""},
    };
    for (const Row& r : rows) {
        const ParsedArgs p = parse(r.args);
        EXPECT_NE(p.error.find(r.message), std::string::npos)
            << "got \"" << p.error << "\", want \"" << r.message << "\"";
    }
    // One line given against the file's other: refused for the run, saying which to give.
    OnAirSettings file;
    // The key line is left at its default, dtr, so this file is valid by itself. The clash arises
    // when the option moves the key line to rts as well.
    file.ptt_line = LineSetting::rts;
    EXPECT_EQ(on_air_for_run(file, parse({"--key-line", "rts"}).options).error,
              "--key-line rts is the settings file's ptt_line too: give --ptt-line");
    // The clash can come from a default too: nothing was set in these settings, but their key line
    // is already dtr.
    EXPECT_EQ(on_air_for_run(OnAirSettings{}, parse({"--ptt-line", "dtr"}).options).error,
              "--ptt-line dtr is the settings file's key_line too: give --key-line");
    // The help lists every keying option.
    for (const char* option : {"--key-port PORT", "--key-line dtr|rts", "--ptt-line rts|dtr|none",
                               "--ptt-lead MS", "--ptt-tail MS", "--rig HOST:PORT"}) {
        // The placeholders are part of the search, so the help must show the accepted choices,
        // such as dtr|rts, and not merely the option's name.
        EXPECT_NE(send_usage().find(option), std::string::npos) << option;
    }
}

}  // namespace
}  // namespace clatterbox
