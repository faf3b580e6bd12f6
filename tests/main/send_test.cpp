// clatterbox-send: its options, the settings it starts from, the WAV file it writes and a run on
// the silent clock.
#include "main/send.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "test_env.h"

namespace clatterbox {
namespace {

namespace fs = std::filesystem;

ParsedArgs parse(std::vector<std::string_view> args) {
    return parse_send_args(args);
}

TEST(SendArgs, Accepted) {
    struct Row {
        std::vector<std::string_view> args;
        std::optional<double> wpm, overall, tone, volume;
        std::optional<std::string> wav;
        std::vector<std::string> words;
    };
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
    };
    for (const Row& r : rows) {
        const ParsedArgs p = parse(r.args);
        EXPECT_EQ(p.error, "");
        EXPECT_EQ(p.options.wpm, r.wpm);
        EXPECT_EQ(p.options.overall, r.overall);
        EXPECT_EQ(p.options.tone_hz, r.tone);
        EXPECT_EQ(p.options.volume, r.volume);
        EXPECT_EQ(p.options.wav, r.wav);
        EXPECT_EQ(p.options.words, r.words);
        EXPECT_FALSE(p.options.help);
    }
    EXPECT_TRUE(parse({"--help"}).options.help);
    EXPECT_TRUE(parse({"x", "-h"}).options.help);
}

TEST(SendArgs, Refused) {
    struct Row {
        std::vector<std::string_view> args;
        const char* message;
    };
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
        {{"--speed", "20"}, "unknown option --speed"},
        {{"-x"}, "unknown option -x"},
    };
    for (const Row& r : rows) {
        const ParsedArgs p = parse(r.args);
        EXPECT_NE(p.error.find(r.message), std::string::npos)
            << "got \"" << p.error << "\", want \"" << r.message << "\"";
    }
}

TEST(SendSettings, FileValuesBroughtIntoTheWindowsRangesAndSteps) {
    struct Row {
        Settings in;
        Settings want;
    };
    const auto make = [](float wpm, float eff, float tone, float volume) {
        Settings s;
        s.wpm = wpm;
        s.effective_wpm = eff;
        s.tone_hz = tone;
        s.volume = volume;
        return s;
    };
    const float inf = std::numeric_limits<float>::infinity();
    const Row rows[] = {
        {make(20, 12, 650, 0.5f), make(20, 12, 650, 0.5f)},     // the defaults stay as they are
        {make(22.5f, 12, 650, 0.5f), make(23, 12, 650, 0.5f)},  // half a step rounds away from 0
        {make(20, 12, 655, 0.5f), make(20, 12, 660, 0.5f)},
        {make(20, 12, 1205, 0.5f), make(20, 12, 1200, 0.5f)},  // clamped
        {make(20, 12, 250, 0.5f), make(20, 12, 300, 0.5f)},
        {make(20, 12, 650, 1.5f), make(20, 12, 650, 1)},
        {make(20, 12, 650, -1), make(20, 12, 650, 0)},
        {make(20, 12, 650, 0.37f), make(20, 12, 650, 0.37f)},  // volume has no step
        {make(20, 30, 650, 0.5f), make(20, 20, 650, 0.5f)},    // overall never above the speed
        {make(4.4f, 2, 650, 0.5f), make(5, 3, 650, 0.5f)},
        {make(inf, inf, inf, inf), make(50, 50, 1200, 1)},  // a file may hold 1e39
        {make(12.49f, 3.5f, 304.9f, 0.5f), make(12, 4, 300, 0.5f)},
    };
    for (const Row& r : rows) {
        const Settings got = correct_settings(r.in);
        EXPECT_EQ(got, r.want) << "in: " << r.in.wpm << " " << r.in.effective_wpm << " "
                               << r.in.tone_hz << " " << r.in.volume << "; got " << got.wpm << " "
                               << got.effective_wpm << " " << got.tone_hz << " " << got.volume;
    }
}

TEST(SendSettings, OptionsOverrideTheSettings) {
    Settings saved;  // 20 wpm, 12 overall, Farnsworth off
    SendOptions o;
    EXPECT_EQ(overall_speed(settings_for_run(saved, o)), 20.0f);  // Farnsworth off: the speed

    o.overall = 10;  // turns Farnsworth spacing on
    Settings s = settings_for_run(saved, o);
    EXPECT_TRUE(s.farnsworth);
    EXPECT_EQ(overall_speed(s), 10.0f);

    o.wpm = 8;  // the overall speed follows a lower speed down
    s = settings_for_run(saved, o);
    EXPECT_EQ(s.effective_wpm, 8.0f);

    saved.farnsworth = true;
    o = {};
    o.wpm = 25.5;  // an option between steps is rounded like the window's slider
    o.tone_hz = 655;
    o.volume = 0.3;
    s = settings_for_run(saved, o);
    EXPECT_EQ(s.wpm, 26.0f);
    EXPECT_EQ(s.tone_hz, 660.0f);
    EXPECT_EQ(s.volume, 0.3f);
    EXPECT_EQ(overall_speed(s), 12.0f);  // the settings' own Farnsworth choice
}

TEST(SendNotice, WindowWording) {
    EXPECT_EQ(dropped_notice(0), "");
    EXPECT_EQ(dropped_notice(1), "1 character has no Morse code and was left out");
    EXPECT_EQ(dropped_notice(3), "3 characters have no Morse code and were left out");
}

// Runs with a settings file of the test's own, which it checks is never written.
struct SendRun : ::testing::Test {
    fs::path dir = fs::temp_directory_path() /
                   ("clatterbox-send-test-" +
                    std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) +
                    "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::path config = dir / "settings.json";

    void SetUp() override {
        fs::remove_all(dir);
        fs::create_directories(dir);
        test::set_env("CLATTERBOX_CONFIG", config.string().c_str());
        test::set_env("CLATTERBOX_NO_SOUND", "1");
    }
    void TearDown() override { fs::remove_all(dir); }

    int run(std::vector<std::string_view> args, const std::string& input = "") {
        std::istringstream in(input);
        out.str("");
        err.str("");
        return run_send(args, in, out, err);
    }
    std::string read(const std::string& p) {
        std::ifstream f(p, std::ios::binary);
        return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
    }
    std::ostringstream out;
    std::ostringstream err;
};

std::uint32_t le32(const std::string& s, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) {
        v = (v << 8) | static_cast<unsigned char>(s[at + i]);
    }
    return v;
}
std::uint16_t le16(const std::string& s, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(s[at]) |
                                      (static_cast<unsigned char>(s[at + 1]) << 8));
}
std::int16_t sample(const std::string& wav, std::size_t frame) {
    return static_cast<std::int16_t>(le16(wav, 44 + 2 * frame));
}

TEST_F(SendRun, WavFileHoldsTheKeyedTone) {
    const std::string wav = (dir / "e.wav").string();
    ASSERT_EQ(run({"--wav", wav, "e"}), SEND_OK) << err.str();
    EXPECT_EQ(err.str(), "");
    const std::string f = read(wav);
    ASSERT_GE(f.size(), 44u);
    EXPECT_EQ(f.substr(0, 4), "RIFF");
    EXPECT_EQ(le32(f, 4), f.size() - 8);
    EXPECT_EQ(f.substr(8, 8), "WAVEfmt ");
    EXPECT_EQ(le32(f, 16), 16u);
    EXPECT_EQ(le16(f, 20), 1);       // PCM
    EXPECT_EQ(le16(f, 22), 1);       // mono
    EXPECT_EQ(le32(f, 24), 48000u);  // rate
    EXPECT_EQ(le32(f, 28), 96000u);  // bytes per second
    EXPECT_EQ(le16(f, 32), 2);       // bytes per frame
    EXPECT_EQ(le16(f, 34), 16);      // bits
    EXPECT_EQ(f.substr(36, 4), "data");
    const std::uint32_t frames = le32(f, 40) / 2;
    ASSERT_EQ(le32(f, 40), f.size() - 44);
    // E at 20 wpm: a 2880-frame dot and an 8640-frame letter gap, then at most one chunk more.
    EXPECT_GE(frames, 11521u);
    EXPECT_LT(frames, 11521u + 4096u);
    // The dot sounds at the default volume 0.5 (peak 0.2, through the I16 converter) and the
    // tone is gone 5 ms after it.
    int peak = 0;
    for (std::uint32_t i = 0; i < 2880; ++i) {
        peak = std::max(peak, std::abs(static_cast<int>(sample(f, i))));
    }
    EXPECT_GE(peak, 6500);
    EXPECT_LE(peak, 6553);
    for (std::uint32_t i = 2880 + 240; i < frames; ++i) {
        ASSERT_EQ(sample(f, i), 0) << "frame " << i;
    }
    EXPECT_FALSE(fs::exists(config)) << "the settings file is never written";
}

TEST_F(SendRun, TextFromStandardInputEqualsTextFromArguments) {
    const std::string a = (dir / "a.wav").string();
    const std::string b = (dir / "b.wav").string();
    ASSERT_EQ(run({"--wav", a, "--tone", "800", "cq", "de"}), SEND_OK);
    ASSERT_EQ(run({"--wav", b, "--tone", "800"}, "cq\tde"), SEND_OK);
    EXPECT_EQ(read(a), read(b));
    EXPECT_GT(read(a).size(), 44u + 96000u);  // more than a second of sound
}

TEST_F(SendRun, SettingsFileIsTheStartingPoint) {
    const std::string fast = (dir / "fast.wav").string();
    const std::string slow = (dir / "slow.wav").string();
    {
        std::ofstream f(config);
        f << R"({"wpm": 40.4})";  // corrected to 40
    }
    ASSERT_EQ(run({"--wav", fast, "e"}), SEND_OK);
    ASSERT_EQ(run({"--wav", slow, "--wpm", "20", "e"}), SEND_OK);
    // At 40 wpm E's dot lasts 1440 frames: silence from frame 1440 + 240 on.
    const std::string f = read(fast);
    EXPECT_EQ(sample(f, 1440 + 240), 0);
    EXPECT_NE(read(slow), f);
    EXPECT_EQ(read(config.string()), R"({"wpm": 40.4})");
}

TEST_F(SendRun, DroppedCharactersAreReported) {
    const std::string wav = (dir / "d.wav").string();
    ASSERT_EQ(run({"--wav", wav, "a#b"}), SEND_OK);
    EXPECT_EQ(err.str(), "1 character has no Morse code and was left out\n");
    ASSERT_EQ(run({"--wav", wav, "~~~"}), SEND_OK);
    EXPECT_EQ(err.str(), "3 characters have no Morse code and were left out\n");
}

TEST_F(SendRun, UsageErrorsExitWithTwoAndWriteNothing) {
    const std::string wav = (dir / "never.wav").string();
    EXPECT_EQ(run({"--wav", wav, "--volume", "2", "e"}), SEND_BAD_USAGE);
    EXPECT_NE(err.str().find("--volume must be a number from 0 to 1"), std::string::npos);
    EXPECT_FALSE(fs::exists(wav));
    EXPECT_EQ(run({"--help"}), SEND_OK);
    EXPECT_EQ(out.str(), send_usage());
}

TEST_F(SendRun, UnwritableWavFileFails) {
    const std::string wav = (dir / "no-such-folder" / "x.wav").string();
    EXPECT_EQ(run({"--wav", wav, "e"}), SEND_FAILED);
    EXPECT_EQ(err.str(), "clatterbox-send: could not write " + wav + "\n");
}

TEST_F(SendRun, SilentRunSaysWhyAndTakesTheTimeOfTheText) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(run({"e"}), SEND_OK);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(err.str(), "No sound (turned off)\n");
    // E takes 0.24 s on the silent clock; returning sooner would mean it was never sent.
    EXPECT_GE(seconds, 0.24);
}

}  // namespace
}  // namespace clatterbox
