// clatterbox-send's runs on the silent clock: the WAV files they write, the settings file they
// start from, the messages, the exit statuses and the stop requests.
#include "sender/send.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <sys/stat.h>
#endif

#include "audio/wav_writer.h"
#include "keyer/morse.h"
#include "platform/error_text.h"
#include "sender/send_args.h"
#include "test_env.h"

namespace clatterbox {
namespace {

namespace fs = std::filesystem;

// The usual numbers on Linux and Windows alike (mingw's <csignal> has SIGINT 2 and SIGTERM 15).
constexpr int SIGINT_NUMBER = 2;
constexpr int SIGTERM_NUMBER = 15;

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
        SendInterrupt interrupt;
        return run(interrupt, std::move(args), input);
    }
    int run(SendInterrupt& interrupt, std::vector<std::string_view> args,
            const std::string& input = "") {
        std::istringstream in(input);
        out.str("");
        err.str("");
        return run_send(args, in, out, err, interrupt);
    }
    void write(const fs::path& p, const std::string& text) {
        std::ofstream f(p, std::ios::binary);
        f << text;
    }
    // Files in the test's folder other than the settings file: temporary files left behind show.
    std::vector<std::string> files() {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir)) {
            names.push_back(e.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }
    std::string read(const std::string& p) {
        std::ifstream f(p, std::ios::binary);
        return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
    }
    // Whether a new file is being written beside the files in the test's folder: one without a
    // name yet that this process holds open there (Linux), or a second name in it.
    bool new_file_being_written() {
#ifndef _WIN32
        const std::string unnamed = dir.string() + "/#";
        std::error_code error;
        for (const auto& fd : fs::directory_iterator("/proc/self/fd", error)) {
            const std::string target = fs::read_symlink(fd.path(), error).string();
            if (!error && target.starts_with(unnamed) && target.ends_with(" (deleted)")) {
                return true;
            }
        }
#endif
        return files().size() >= 2;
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
    // E at 20 wpm: a 2880-frame dot and an 8640-frame letter gap, and nothing after it.
    EXPECT_EQ(frames, 11520u);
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

// The last sounding frame, or -1.
long last_sound(const std::string& wav) {
    for (long i = static_cast<long>((wav.size() - 44) / 2) - 1; i >= 0; --i) {
        if (sample(wav, static_cast<std::size_t>(i)) != 0) {
            return i;
        }
    }
    return -1;
}

// The pitch between two frames, from the upward zero crossings (interpolated).
double pitch(const std::string& wav, std::size_t from, std::size_t to) {
    double first = -1;
    double last = -1;
    int cycles = -1;
    for (std::size_t i = from; i + 1 < to; ++i) {
        const double a = sample(wav, i);
        const double b = sample(wav, i + 1);
        if (a < 0 && b >= 0) {
            const double at = static_cast<double>(i) + a / (a - b);
            first = first < 0 ? at : first;
            last = at;
            ++cycles;
        }
    }
    return cycles > 0 ? cycles * 48000.0 / (last - first) : 0;
}

TEST_F(SendRun, SpeedAndPitchBetweenTheStepsAreKeyedAsGiven) {
    struct Row {
        const char* wpm;
        const char* tone;
        long dash;  // 3.6 / wpm seconds at 48000 Hz, rounded
        double hz;
    };
    const Row rows[] = {
        {"5.5", "655", 31418, 655},  // the window's steps would give 6 wpm and 660 Hz
        {"12.3", "1001.5", 14049, 1001.5},
        {"20", "650", 8640, 650},
    };
    const std::string wav = (dir / "t.wav").string();
    for (const Row& r : rows) {
        ASSERT_EQ(run({"--wav", wav, "--wpm", r.wpm, "--tone", r.tone, "t"}), SEND_OK);
        const std::string f = read(wav);
        EXPECT_EQ(f.size(), 44u + 4u * static_cast<std::size_t>(r.dash)) << r.wpm;
        // The dash, then its 5 ms release ramp.
        const long last = last_sound(f);
        EXPECT_GE(last, r.dash) << r.wpm;
        EXPECT_LT(last, r.dash + 240) << r.wpm;
        EXPECT_NEAR(pitch(f, 480, static_cast<std::size_t>(r.dash)), r.hz, 0.3) << r.tone;
    }
}

TEST_F(SendRun, HeardWhateverTheWindowsSoundSettingSays) {
    const char* files[] = {
        R"({"sound": false})",
        R"([20, 12, false, 650, 0.5, false])",
        R"({"sound": true})",
    };
    const std::string wav = (dir / "e.wav").string();
    for (const char* text : files) {
        write(config, text);
        ASSERT_EQ(run({"--wav", wav, "e"}), SEND_OK) << text;
        const std::string f = read(wav);
        int peak = 0;
        for (std::uint32_t i = 0; i < 2880; ++i) {
            peak = std::max(peak, std::abs(static_cast<int>(sample(f, i))));
        }
        EXPECT_GE(peak, 6500) << text;
        EXPECT_EQ(read(config.string()), text);
    }
}

TEST_F(SendRun, NothingToHearAndNoWavFileEndsAtOnce) {
    EXPECT_EQ(run({"paris", "paris"}), SEND_NO_SOUND);
    EXPECT_EQ(err.str(), "No sound (turned off)\n");
    // The file is still written without sound.
    EXPECT_EQ(run({"--wav", (dir / "e.wav").string(), "e"}), SEND_OK);
}

// SDL's dummy driver lists one output of its own name and plays it in real time.
TEST_F(SendRun, OutputsListedAndChosenByName) {
    constexpr std::string_view DUMMY = "System audio output device";
    test::set_env("CLATTERBOX_NO_SOUND", nullptr);
    test::set_env("SDL_AUDIODRIVER", "dummy");
    EXPECT_EQ(run({"--list-devices"}), SEND_OK);
    EXPECT_EQ(out.str(), std::string(DUMMY) + "\n");
    EXPECT_EQ(err.str(), "");

    EXPECT_EQ(run({"--device", DUMMY, "--wpm", "50", "e"}), SEND_OK);
    EXPECT_EQ(err.str(), "Sound: " + std::string(DUMMY) + "\n");

    // A name that is not listed: one line, and the text is still sent at its pace (two dots and
    // the gap between them: five 24 ms units at 50 wpm) before the run ends as one without sound.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(run({"--device", "Headset", "--wpm", "50", "ee"}), SEND_NO_SOUND);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(err.str(), "No sound (device not found: Headset)\n");
    EXPECT_GE(took.count(), 5 * 0.024);
    // Names are taken exactly as listed.
    EXPECT_EQ(run({"--device", "system audio output device", "e"}), SEND_NO_SOUND);
    EXPECT_EQ(err.str(), "No sound (device not found: system audio output device)\n");
}

TEST_F(SendRun, NoOutputsToListEndsAsWithoutSound) {
    EXPECT_EQ(run({"--list-devices"}), SEND_NO_SOUND);  // CLATTERBOX_NO_SOUND
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(err.str(), "No sound (turned off): no outputs to list\n");
    test::set_env("CLATTERBOX_NO_SOUND", nullptr);
    test::set_env("SDL_AUDIODRIVER", "no-such-driver");
    EXPECT_EQ(run({"--list-devices"}), SEND_NO_SOUND);
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(err.str(), "No sound (no output device): no outputs to list\n");
    // The other no-sound cases are not changed by a name: nothing is sent.
    EXPECT_EQ(run({"--device", "Headset", "e"}), SEND_NO_SOUND);
    EXPECT_EQ(err.str(), "No sound (no output device)\n");
}

TEST_F(SendRun, TooLongForAWavFileIsRefusedBeforeTheFileIsTouched) {
    const fs::path wav = dir / "long.wav";
    write(wav, "what was there");
    // At 5 wpm a zero (five dashes) takes 5.28 s; 8473 of them fit a WAV file's 4 GiB.
    const std::string zeros(8500, '0');
    EXPECT_EQ(run({"--wav", wav.string(), "--wpm", "5", zeros}), SEND_FAILED);
    EXPECT_EQ(err.str(), "clatterbox-send: " + wav.string() +
                             " not written: the text takes 12 h 28 min to send, and a WAV file "
                             "holds at most 12 h 25 min\n");
    EXPECT_EQ(read(wav.string()), "what was there");
    EXPECT_EQ(files(), std::vector<std::string>{"long.wav"});
    // Just inside the limit the length is accepted (and only worked out, not rendered, here).
    Settings s;
    s.wpm = 5;
    const PreparedText text = prepare_text(std::string(8473, '0'), std::nullopt);
    EXPECT_LE(wav_frames(s, text.chars), WAV_MAX_FRAMES);
    EXPECT_GT(wav_frames(s, prepare_text(zeros, std::nullopt).chars), WAV_MAX_FRAMES);
}

TEST_F(SendRun, AnExistingFileIsReplacedOnlyByACompleteOne) {
    const fs::path wav = dir / "out.wav";
    write(wav, "old");
    ASSERT_EQ(run({"--wav", wav.string(), "e"}), SEND_OK);
    EXPECT_EQ(read(wav.string()).size(), 44u + 2u * 11520u);
    EXPECT_EQ(files(), std::vector<std::string>{"out.wav"});

    // A stop while the file is being written: the old file stays as it was, nothing is left.
    write(wav, "old");
    SendInterrupt interrupt;
    int status = -1;
    // About 18 minutes of sound: far longer than the watcher below needs to see the file start.
    std::thread sender([&] {
        status = run(interrupt, {"--wav", wav.string(), "--wpm", "5", std::string(200, '0')});
    });
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!new_file_being_written() && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::yield();
    }
    ASSERT_TRUE(new_file_being_written()) << "the file was written before the stop came";
    EXPECT_EQ(read(wav.string()), "old") << "replaced before it was complete";
    interrupt.request(SIGINT_NUMBER);
    sender.join();
    EXPECT_EQ(status, 130);
    EXPECT_EQ(read(wav.string()), "old");
    EXPECT_EQ(files(), std::vector<std::string>{"out.wav"});
}

TEST_F(SendRun, StopRequestedWhileReadingWritesNothing) {
    const fs::path wav = dir / "out.wav";
    for (const int signal : {SIGINT_NUMBER, SIGTERM_NUMBER}) {
        SendInterrupt interrupt;
        EXPECT_TRUE(interrupt.request(signal));  // the caller may end the process at once
        EXPECT_EQ(run(interrupt, {"--wav", wav.string()}, "paris"), 128 + signal);
        EXPECT_FALSE(fs::exists(wav));
        EXPECT_FALSE(interrupt.request(SIGTERM_NUMBER));
        EXPECT_EQ(interrupt.requested(), signal);  // the first request counts
    }
    SendInterrupt working;
    ASSERT_TRUE(working.begin_work());
    EXPECT_FALSE(working.request(SIGINT_NUMBER));  // from now on the run tidies up itself
}

// What becomes of each kind of --wav target, as the user sees it: the exit status, the message,
// and the folder afterwards. `arrange` returns the name given to --wav.
struct WavTargetCase {
    const char* name;
    std::string (*arrange)(const fs::path& dir);
    int status;
    // The message on standard error for the name given; none: nothing is said.
    std::string (*message)(const std::string& wav);
    void (*check)(const fs::path& dir);
};

void PrintTo(const WavTargetCase& c, std::ostream* os) {
    *os << c.name;
}

std::string file_contents(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

void write_file(const fs::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary) << text;
}

// E at 20 wpm: 11520 frames after the 44-byte header.
constexpr std::size_t E_WAV_BYTES = 44 + 2 * 11520;

std::string could_not_write(const std::string& wav, const std::string& reason) {
    return "clatterbox-send: could not write " + wav + ": " + reason + "\n";
}

std::string not_a_wav_name(const std::string& wav) {
    return "clatterbox-send: --wav writes only WAV files: the name must end in .wav, not \"" + wav +
           "\"\nTry 'clatterbox-send --help'.\n";
}

std::vector<WavTargetCase> wav_target_cases() {
    std::vector<WavTargetCase> cases = {
        {"missing_folder_gives_the_systems_reason",
         [](const fs::path& dir) { return (dir / "no-such-folder" / "x.wav").string(); },
         SEND_FAILED,
         [](const std::string& wav) {
#ifdef _WIN32
             return could_not_write(wav, system_error_text(ERROR_PATH_NOT_FOUND));
#else
             return could_not_write(wav, "No such file or directory");
#endif
         },
         [](const fs::path& dir) { EXPECT_FALSE(fs::exists(dir / "no-such-folder")); }},
        {"read_only_file_is_not_written",
         [](const fs::path& dir) {
             write_file(dir / "kept.wav", "old");
             fs::permissions(dir / "kept.wav", fs::perms::owner_read);
             return (dir / "kept.wav").string();
         },
         SEND_FAILED,
         [](const std::string& wav) { return could_not_write(wav, "The file is read-only"); },
         [](const fs::path& dir) { EXPECT_EQ(file_contents(dir / "kept.wav"), "old"); }},
        {"hard_linked_file_is_written_in_place",
         [](const fs::path& dir) {
             write_file(dir / "one.wav", "old");
             fs::create_hard_link(dir / "one.wav", dir / "two.wav");
             return (dir / "one.wav").string();
         },
         SEND_OK, nullptr,
         [](const fs::path& dir) {
             EXPECT_EQ(file_contents(dir / "two.wav").size(), E_WAV_BYTES);
         }},
        // Until other formats are written the name must say WAV; nothing is written otherwise.
        {"other_extension_is_refused", [](const fs::path& dir) { return (dir / "x.mp3").string(); },
         SEND_BAD_USAGE, not_a_wav_name,
         [](const fs::path& dir) { EXPECT_FALSE(fs::exists(dir / "x.mp3")); }},
        {"name_without_extension_is_refused",
         [](const fs::path& dir) { return (dir / "practice").string(); }, SEND_BAD_USAGE,
         not_a_wav_name, [](const fs::path& dir) { EXPECT_FALSE(fs::exists(dir / "practice")); }},
        {"extension_in_capitals_is_a_wav_name",
         [](const fs::path& dir) { return (dir / "LOUD.WAV").string(); }, SEND_OK, nullptr,
         [](const fs::path& dir) {
             EXPECT_EQ(file_contents(dir / "LOUD.WAV").size(), E_WAV_BYTES);
         }},
    };
#ifndef _WIN32
    const std::vector<WavTargetCase> links = {
        {"symbolic_link_is_followed_and_stays",
         [](const fs::path& dir) {
             write_file(dir / "real.wav", "old");
             fs::create_symlink("real.wav", dir / "link.wav");
             return (dir / "link.wav").string();
         },
         SEND_OK, nullptr,
         [](const fs::path& dir) {
             EXPECT_TRUE(fs::is_symlink(fs::symlink_status(dir / "link.wav")));
             EXPECT_EQ(file_contents(dir / "real.wav").size(), E_WAV_BYTES);
         }},
        {"dangling_link_creates_its_target",
         [](const fs::path& dir) {
             fs::create_symlink("made.wav", dir / "dangling.wav");
             return (dir / "dangling.wav").string();
         },
         SEND_OK, nullptr,
         [](const fs::path& dir) {
             EXPECT_TRUE(fs::is_symlink(fs::symlink_status(dir / "dangling.wav")));
             EXPECT_EQ(file_contents(dir / "made.wav").size(), E_WAV_BYTES);
         }},
        {"loop_of_links_fails_and_both_stay_links",
         [](const fs::path& dir) {
             fs::create_symlink("b.wav", dir / "a.wav");
             fs::create_symlink("a.wav", dir / "b.wav");
             return (dir / "a.wav").string();
         },
         SEND_FAILED,
         [](const std::string& wav) {
             return could_not_write(wav, "Too many levels of symbolic links");
         },
         [](const fs::path& dir) {
             EXPECT_EQ(fs::read_symlink(dir / "a.wav"), "b.wav");
             EXPECT_EQ(fs::read_symlink(dir / "b.wav"), "a.wav");
         }},
        // A device is written to, never replaced (as root a rename would replace /dev/null).
        {"device_is_written_into", [](const fs::path&) { return std::string("/dev/null"); },
         SEND_OK, nullptr,
         [](const fs::path&) { EXPECT_TRUE(fs::is_character_file("/dev/null")); }},
    };
    cases.insert(cases.end(), links.begin(), links.end());
#endif
    return cases;
}

class SendWavTarget : public SendRun, public ::testing::WithParamInterface<WavTargetCase> {};

TEST_P(SendWavTarget, StatusMessageAndFiles) {
    const WavTargetCase& c = GetParam();
    const std::string wav = c.arrange(dir);
    EXPECT_EQ(run({"--wav", wav, "e"}), c.status);
    EXPECT_EQ(err.str(), c.message != nullptr ? c.message(wav) : std::string());
    c.check(dir);
    // No temporary file is left, whatever happened.
    for (const std::string& name : files()) {
        EXPECT_EQ(name.find(".tmp-"), std::string::npos) << name;
    }
    // Windows removes no read-only file, so the folder could not be removed after the test.
    std::error_code ignored;
    fs::permissions(dir / "kept.wav", fs::perms::owner_write, fs::perm_options::add, ignored);
}

INSTANTIATE_TEST_SUITE_P(Targets, SendWavTarget, ::testing::ValuesIn(wav_target_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

#ifndef _WIN32
TEST_F(SendRun, PipesGetTheWholeFileAndReplacementsKeepPermissions) {
    // A pipe gets the whole file, header first, also under a name without an extension.
    const fs::path fifo = dir / "pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::string got;
    std::thread reader([&] { got = read(fifo.string()); });
    EXPECT_EQ(run({"--wav", fifo.string(), "e"}), SEND_OK);
    reader.join();
    EXPECT_TRUE(fs::is_fifo(fifo));
    ASSERT_EQ(got.size(), 44u + 2u * 11520u);
    EXPECT_EQ(le32(got, 40), 2u * 11520u);

    // The replaced file keeps its permission bits.
    const fs::path real = dir / "real.wav";
    write(real, "old");
    fs::permissions(real, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read,
                    fs::perm_options::replace);
    ASSERT_EQ(run({"--wav", real.string(), "t"}), SEND_OK);
    EXPECT_EQ(fs::status(real).permissions(),
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}
#endif

// Standard input read in pieces: what is prepared after each piece, what is held for the next, and
// the whole equal to the text prepared at once, however it was split. `held` is the bytes kept
// back after each piece.
struct StreamCase {
    const char* name;
    std::vector<std::string> pieces;
    std::vector<std::size_t> held;
};

void PrintTo(const StreamCase& c, std::ostream* os) {
    *os << c.name;
}

const StreamCase STREAM_CASES[] = {
    {"euro_in_three_reads", {"a\xE2", "\x82", "\xAC b"}, {1, 2, 0}},
    {"four_byte_sequence_in_two", {"\xF0\x9F", "\x98\x80x"}, {2, 0}},
    {"complete_sequence_at_the_end", {"a \xE2\x82\xAC"}, {0}},
    {"ill_formed_whatever_follows", {"\xE2\x41", "\x82\xAC"}, {0, 0}},
    {"prosign_in_two_reads", {"cq <A", "R> k"}, {2, 0}},
    {"bracket_alone_at_the_end", {"<", "sk>"}, {1, 0}},
    {"six_letters_may_still_close", {"x<abcdef", "g>"}, {7, 0}},
    {"seven_letters_cannot_be_one", {"x<abcdefg"}, {0}},
    {"a_space_cannot_be_in_one", {"a<b c"}, {0}},
    {"spaces_folded_across_reads", {"a  ", "  b\n", "\n"}, {0, 0, 0}},
    // The input ends with a tail still held: prepared as it stands.
    {"ends_in_an_open_bracket", {"k <A"}, {2}},
    {"ends_in_a_cut_sequence", {"a\xE2\x82"}, {2}},
};

struct SendStream : ::testing::TestWithParam<StreamCase> {};

TEST_P(SendStream, PreparedAsItComesEqualsPreparedAtOnce) {
    const StreamCase& c = GetParam();
    StreamedText streamed;
    std::vector<char32_t> keyed;
    std::size_t dropped = 0;
    std::string so_far;
    for (std::size_t i = 0; i < c.pieces.size(); ++i) {
        const PreparedText now = streamed.take(c.pieces[i]);
        keyed.insert(keyed.end(), now.chars.begin(), now.chars.end());
        dropped += now.dropped;
        so_far += c.pieces[i];
        EXPECT_EQ(streamed.held(), c.held[i]) << "after piece " << i;
        // Nothing is held back that the next piece cannot change.
        EXPECT_EQ(keyed, prepare_text(so_far.substr(0, so_far.size() - c.held[i]), {}).chars)
            << "after piece " << i;
    }
    const PreparedText tail = streamed.finish();
    keyed.insert(keyed.end(), tail.chars.begin(), tail.chars.end());
    dropped += tail.dropped;
    EXPECT_EQ(streamed.held(), 0u);
    const PreparedText whole = prepare_text(so_far, std::nullopt);
    EXPECT_EQ(keyed, whole.chars);
    EXPECT_EQ(dropped, whole.dropped);
}

INSTANTIATE_TEST_SUITE_P(Cases, SendStream, ::testing::ValuesIn(STREAM_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// Text on standard input that a pipe gives in pieces is the same text as when given whole.
struct PiecesInput final : TextInput {
    std::vector<std::string> pieces;
    std::size_t next = 0;
    explicit PiecesInput(std::vector<std::string> p) : pieces(std::move(p)) {}
    InputRead read() override {
        InputRead r;
        if (next < pieces.size()) {
            r.bytes = pieces[next++];
        }
        r.ended = next == pieces.size();
        return r;
    }
};

TEST_F(SendRun, WavFromInputInPiecesIsTheSameFile) {
    const std::string whole = (dir / "whole.wav").string();
    const std::string pieces = (dir / "pieces.wav").string();
    ASSERT_EQ(run({"--wav", whole, "--wpm", "30"}, "cq \xE2\x82\xAC de <AR> k"), SEND_OK);
    const std::string whole_err = err.str();
    err.str("");
    const std::vector<std::string_view> args = {"--wav", pieces, "--wpm", "30"};
    SendInterrupt interrupt;
    const OpenInput open = [](TerminalKeys keys) -> std::unique_ptr<TextInput> {
        EXPECT_EQ(keys, TerminalKeys::as_lines) << "a file is written from the whole text";
        return std::make_unique<PiecesInput>(
            std::vector<std::string>{"cq \xE2", "\x82\xAC de <A", "R> k"});
    };
    ASSERT_EQ(run_send(args, open, out, err, interrupt), SEND_OK) << err.str();
    EXPECT_TRUE(read(pieces) == read(whole));
    EXPECT_EQ(err.str(), whole_err);
}

// A prosign is one character, without letter gaps inside: "<AR>" sounds as "+" (.-.-.) and
// "<bt>" as "=" (-...-), from the arguments and from standard input alike.
TEST_F(SendRun, ProsignsAreKeyedAsOneCharacter) {
    const std::string signs = (dir / "signs.wav").string();
    ASSERT_EQ(run({"--wav", signs, "+ = k"}), SEND_OK) << err.str();
    const std::string expected = read(signs);
    const std::string args = (dir / "args.wav").string();
    ASSERT_EQ(run({"--wav", args, "<AR> <bt> k"}), SEND_OK) << err.str();
    EXPECT_TRUE(read(args) == expected) << "from the arguments";
    const std::string input = (dir / "input.wav").string();
    ASSERT_EQ(run({"--wav", input}, "<AR> <bt> k"), SEND_OK) << err.str();
    EXPECT_TRUE(read(input) == expected) << "from standard input";
    EXPECT_EQ(err.str(), "");
}

// A text longer than the queue's bound is fed in as sending makes room: nothing of it is lost,
// and it goes in order.
TEST(SendFeed, LongTextGoesInAsRoomIsMade) {
    KeyerHandle keyer = KeyerHandle::make(8000);
    std::vector<char32_t> text(QUEUE_LIMIT, U'E');
    text.insert(text.end(), {U'T', U'M'});
    const std::span<const char32_t> chars(text);

    std::size_t fed = feed_queue(keyer, chars);
    EXPECT_EQ(fed, QUEUE_LIMIT);
    EXPECT_EQ(feed_queue(keyer, chars.subspan(fed)), 0u) << "no room until something is sent";

    // A second of sending frees a few places.
    std::vector<float> samples(8000);
    keyer.with_lock([&](Keyer& k) noexcept { k.render(samples, 1); });
    fed += feed_queue(keyer, chars.subspan(fed));
    EXPECT_EQ(fed, text.size());
    KeyerView view;
    keyer.with_lock([&](Keyer& k) noexcept { k.view_into(0, view); });
    // Every character is sent, being sent or waiting: none was lost on the way in.
    EXPECT_EQ(view.tape_tail.size() + (view.current ? 1 : 0) + view.queued_total, text.size());
    ASSERT_FALSE(view.queued.empty());
    EXPECT_EQ(view.queued.back(), U'M');
    EXPECT_EQ(view.queued[view.queued.size() - 2], U'T');
}

}  // namespace
}  // namespace clatterbox
