// start_sound against SDL's own drivers: the reasons for no sound, a stream that plays on the disk
// driver, the wait until it has been heard, and the error line for a lost device. No sound server
// is needed.
#include "audio/sound.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio/output_buffering.h"
#include "keyer/keyer_probe.h"
#include "test_env.h"

namespace clatterbox {
namespace {

// Every test sets the environment it needs; start_sound reads it once, at its start.
void set_env(const char* name, const char* value) {
    test::set_env(name, value);
}

std::uint32_t rate_of(const KeyerHandle& keyer) {
    return keyer.with_lock([](Keyer& k) noexcept { return KeyerProbe::sample_rate(k); });
}

TEST(StartSound, ReasonsForNoSound) {
    struct Row {
        const char* no_sound;  // CLATTERBOX_NO_SOUND, nullptr: absent
        const char* driver;    // SDL_AUDIODRIVER
        const char* text;
    };
    const Row rows[] = {
        {"", "dummy", "No sound (turned off)"},   // present but empty still turns sound off
        {"1", "dummy", "No sound (turned off)"},  // and no device is touched
        {nullptr, "no-such-driver", "No sound (no output device)"},  // no driver starts
    };
    for (const Row& r : rows) {
        set_env("CLATTERBOX_NO_SOUND", r.no_sound);
        set_env("SDL_AUDIODRIVER", r.driver);
        SoundStart s = start_sound([] {});
        EXPECT_EQ(s.status.text(), r.text);
        EXPECT_TRUE(std::holds_alternative<SoundSilent>(s.status.state));
        ASSERT_TRUE(s.keyer);
        EXPECT_EQ(rate_of(s.keyer), SILENT_CLOCK_RATE);
        EXPECT_TRUE(s.heard) << "the silent clock's timeline, for the keying thread";
    }
}

TEST(StartSound, StatusTexts) {
    EXPECT_EQ((SoundStatus{SoundPlaying{nullptr, "Null Output"}}.text()), "Sound: Null Output");
    EXPECT_EQ((SoundStatus{SoundSilent{"unsupported sample format I24"}}.text()),
              "No sound (unsupported sample format I24)");
}

TEST(OutputNames, FoundExactlyAsListed) {
    const std::vector<std::string> names = {"Null Output", "Null Output (2)", "USB Audio CODEC"};
    struct Row {
        std::string_view wanted;
        std::optional<std::size_t> index;
    };
    const Row rows[] = {
        {"Null Output", 0},
        {"Null Output (2)", 1},  // SDL's number for a repeated name is part of the name
        {"USB Audio CODEC", 2},
        {"null output", std::nullopt},   // case counts, as SDL opens by the exact name
        {"Null Output ", std::nullopt},  // and so do spaces
        {"Null", std::nullopt},          // no prefix match
        {"", std::nullopt},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(find_output(names, r.wanted), r.index) << r.wanted;
    }
    EXPECT_EQ(find_output({}, "Null Output"), std::nullopt);
    EXPECT_EQ((SoundStatus{SoundSilent{device_not_found_reason("USB Audio CODEC")}}.text()),
              "No sound (device not found: USB Audio CODEC)");
}

// The dummy driver lists one output under SDL's own name, with no configuration to tell.
constexpr const char* DUMMY_OUTPUT = "System audio output device";

TEST(OutputNames, ListedWithTheReasonWhenThereIsNoSound) {
    set_env("CLATTERBOX_NO_SOUND", nullptr);
    set_env("SDL_AUDIODRIVER", "dummy");
    OutputList list = list_outputs();
    EXPECT_EQ(list.names, std::vector<std::string>{DUMMY_OUTPUT});
    EXPECT_EQ(list.no_sound, "");
    set_env("SDL_AUDIODRIVER", "no-such-driver");
    list = list_outputs();
    EXPECT_TRUE(list.names.empty());
    EXPECT_EQ(list.no_sound, "no output device");
    set_env("CLATTERBOX_NO_SOUND", "");
    set_env("SDL_AUDIODRIVER", "dummy");
    list = list_outputs();
    EXPECT_TRUE(list.names.empty());
    EXPECT_EQ(list.no_sound, "turned off");
}

// Waits until the Keyer has put `count` characters on its tape; false after 10 s.
bool tape_reaches(const KeyerHandle& keyer, std::size_t count) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (keyer.with_lock([](Keyer& k) noexcept { return k.tape_size(); }) < count) {
        if (std::chrono::steady_clock::now() > give_up) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

void send_e(const KeyerHandle& keyer) {
    const char32_t e[] = {U'E'};
    keyer.with_lock([&](Keyer& k) noexcept { k.enqueue(e); });
}

TEST(StartSound, OnAnOutputChosenByName) {
    set_env("CLATTERBOX_NO_SOUND", nullptr);
    set_env("SDL_AUDIODRIVER", "dummy");
    {
        SoundStart s = start_sound([] {}, std::string(DUMMY_OUTPUT));
        EXPECT_EQ(s.status.text(), std::string("Sound: ") + DUMMY_OUTPUT);
        EXPECT_EQ(rate_of(s.keyer), 48000u);  // the configuration SDL chose
        EXPECT_NE(s.heard, nullptr);
        send_e(s.keyer);
        EXPECT_TRUE(tape_reaches(s.keyer, 1));
    }
    // A missing name: the silent clock sends, at its own rate, and nothing is written here (the
    // programs say it their own way).
    ::testing::internal::CaptureStderr();
    SoundStart s = start_sound([] {}, std::string("Headset"));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(s.status.text(), "No sound (device not found: Headset)");
    EXPECT_EQ(rate_of(s.keyer), SILENT_CLOCK_RATE);
    send_e(s.keyer);
    EXPECT_TRUE(tape_reaches(s.keyer, 1));
}

// Reopening keeps the one Keyer, its rate and its queue, and only one thread renders it.
TEST(ReopenSound, KeepsTheKeyerOnEveryWay) {
    set_env("SDL_AUDIODRIVER", "dummy");
    set_env("CLATTERBOX_NO_SOUND", "1");
    SoundStart s = start_sound([] {});
    const KeyerHandle keyer = s.keyer;
    ASSERT_EQ(keyer_rate(s.status), SILENT_CLOCK_RATE);
    // Ours, the start's and its clock's.
    EXPECT_EQ(keyer.use_count(), 3);
    s = reopen_sound(
        std::move(s), [] {}, std::nullopt);
    EXPECT_EQ(s.status.text(), "No sound (turned off)");
    // The old clock has let go of the Keyer: it was stopped, and a new one took over.
    EXPECT_EQ(keyer.use_count(), 3);
    send_e(keyer);
    EXPECT_TRUE(tape_reaches(keyer, 1));

    set_env("CLATTERBOX_NO_SOUND", nullptr);
    struct Step {
        std::optional<std::string> device;
        const char* text;
    };
    const Step steps[] = {
        {std::string(DUMMY_OUTPUT), "Sound: System audio output device"},  // from the clock
        {std::nullopt, "Sound: default output"},                           // output to output
        {std::string("Headset"), "No sound (device not found: Headset)"},  // back to a clock
        {std::nullopt, "Sound: default output"},                           // and out again
    };
    std::size_t sent = 1;
    std::shared_ptr<const HeardTimeline> first_heard;
    for (const Step& step : steps) {
        s = reopen_sound(
            std::move(s), [] {}, step.device);
        EXPECT_EQ(s.status.text(), step.text);
        EXPECT_EQ(rate_of(s.keyer), SILENT_CLOCK_RATE);
        EXPECT_EQ(keyer_rate(s.status), SILENT_CLOCK_RATE);
        // A timeline from the first output on, the same one throughout.
        ASSERT_NE(s.heard, nullptr);
        if (!first_heard) {
            first_heard = s.heard;
        }
        EXPECT_EQ(s.heard, first_heard) << step.text;
        send_e(s.keyer);
        EXPECT_TRUE(tape_reaches(keyer, ++sent)) << step.text;
    }
}

// The disk driver cannot tell its default configuration: the device is opened letting SDL
// choose, labelled "default output", and writes what the callback produced to a file.
TEST(StartSound, PlaysOnADriverWithoutADefaultConfiguration) {
    const auto file =
        std::filesystem::temp_directory_path() /
        ("clatterbox-disk-" +
         std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + ".raw");
    set_env("CLATTERBOX_NO_SOUND", nullptr);
    set_env("SDL_AUDIODRIVER", "disk");
    set_env("SDL_DISKAUDIOFILE", file.string().c_str());
#ifdef _WIN32
    // SDL 2.26 on Windows returns every SDL_getenv value in one shared buffer, and the disk
    // driver reads the delay right after the file name: the file would be named "0". Paced.
    set_env("SDL_DISKAUDIODELAY", nullptr);
#else
    set_env("SDL_DISKAUDIODELAY", "0");  // as fast as it can
    // A real-time thread that never sleeps, as the disk driver's does at delay 0, is stopped with
    // SIGXCPU once it passes RLIMIT_RTTIME, which SDL sets when it makes the thread real-time.
    set_env("SDL_THREAD_FORCE_REALTIME_TIME_CRITICAL", "0");
#endif
    auto repaints = std::make_shared<std::atomic<int>>(0);
    {
        SoundStart s = start_sound([repaints] { ++*repaints; });
        ASSERT_EQ(s.status.text(), "Sound: default output");
        EXPECT_EQ(rate_of(s.keyer), 48000u);
        const char32_t e[] = {U'E'};
        s.keyer.with_lock([&](Keyer& k) noexcept { k.enqueue(e); });
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (s.keyer.with_lock([](Keyer& k) noexcept { return k.is_busy(); }) &&
               std::chrono::steady_clock::now() < give_up) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_EQ(s.keyer.with_lock([](Keyer& k) noexcept { return k.tape_size(); }), 1u);
    }  // the status goes, and with it the stream
    EXPECT_GT(repaints->load(), 0);
    // The disk driver's default pick is 32-bit float stereo: both channels carry the tone, at
    // the default volume 0.5 at most 0.2.
    std::ifstream in(file, std::ios::binary);
    std::vector<float> samples;
    float v = 0;
    while (in.read(reinterpret_cast<char*>(&v), sizeof v)) {
        samples.push_back(v);
    }
    in.close();  // Windows refuses to remove a file that is still open
    std::filesystem::remove(file);
    float peak = 0;
    for (std::size_t i = 0; i + 1 < samples.size(); i += 2) {
        ASSERT_EQ(samples[i], samples[i + 1]) << "frame " << i / 2;
        peak = std::max(peak, std::abs(samples[i]));
    }
    EXPECT_GT(peak, 0.19f);
    EXPECT_LE(peak, 0.2f);
}

TEST(StartSound, TheLastBufferIsHeardBeforeTheWaitEnds) {
    // The sender closes the stream once the wait ends. The last frame rendered came at most one
    // buffer before the wait began and is heard when the queue ahead of the ear has played: a
    // wait any shorter cuts off the end of the sending.
    set_env("CLATTERBOX_NO_SOUND", nullptr);
    set_env("SDL_AUDIODRIVER", "dummy");
    SoundStart s = start_sound([] {});
    const auto* playing = std::get_if<SoundPlaying>(&s.status.state);
    ASSERT_NE(playing, nullptr);
    const char32_t e[] = {U'E'};
    s.keyer.with_lock([&](Keyer& k) noexcept { k.enqueue(e); });
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (s.keyer.with_lock([](Keyer& k) noexcept { return k.is_busy(); }) &&
           std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const auto start = std::chrono::steady_clock::now();
    wait_until_heard(*playing->output);
    const std::chrono::duration<double> waited = std::chrono::steady_clock::now() - start;
    const OutputBuffering& buffering = buffering_of(*playing->output);
    const double one_buffer = static_cast<double>(buffering.buffer_frames) / buffering.rate;
    EXPECT_GE(waited.count(), buffering.queued_seconds() - one_buffer);
}

TEST(StartSound, LostDeviceWritesOneErrorLineSaysSoAndKeepsSending) {
    set_env("CLATTERBOX_NO_SOUND", nullptr);
    set_env("SDL_AUDIODRIVER", "dummy");
    SoundStart s = start_sound([] {});
    ASSERT_EQ(s.status.text(), "Sound: default output");
    // Pushed from another thread, as SDL's audio thread would. The one open device has an id
    // of at most a few; only the event for ours (and not a capture device's) must be reported.
    ::testing::internal::CaptureStderr();
    std::thread([] {
        for (SDL_AudioDeviceID id = 1; id <= 8; ++id) {
            for (Uint8 capture : {0, 1}) {
                SDL_Event event{};
                event.type = SDL_AUDIODEVICEREMOVED;
                event.adevice.which = id;
                event.adevice.iscapture = capture;
                SDL_PushEvent(&event);
            }
        }
    }).join();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "clatterbox: sound error: audio device removed\n");
    EXPECT_EQ(s.status.text(), "No sound (device removed)");

    // The stream renders no more; the silent clock drives the same Keyer at the device's rate,
    // so a typed E (a dot and a letter gap, 240 ms at 20 wpm) is still sent.
    const std::uint32_t rate = rate_of(s.keyer);
    const char32_t e[] = {U'E'};
    s.keyer.with_lock([&](Keyer& k) noexcept { k.enqueue(e); });
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (s.keyer.with_lock([](Keyer& k) noexcept { return k.tape_size(); }) == 0 &&
           std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(s.keyer.with_lock([](Keyer& k) noexcept { return k.tape_size(); }), 1u);
    EXPECT_EQ(rate_of(s.keyer), rate);
}

}  // namespace
}  // namespace clatterbox
