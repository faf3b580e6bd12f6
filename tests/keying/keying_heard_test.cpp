// The keying on the real Keyer and heard timeline, rendered in real time by a thread that plays
// the sound card's part: the key comes down where each mark is heard, for as long as the Keyer
// keys it, and a stop takes it up at once although the rendered tone plays on.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

#include "keyer/heard_time.h"
#include "keyer/signs.h"
#include "keying/keying_fakes.h"
#include "keying/keying_start.h"

namespace clatterbox {
namespace {

using namespace test;

constexpr std::uint32_t RATE = 48000;
constexpr std::size_t BUFFER = 256;
constexpr double LATENCY = 0.04;

class KeyingHeardTest : public ::testing::Test {
  protected:
    void SetUp() override {
        keyer.with_lock([](Keyer& k) {
            k.set_params(KeyerParams{20, 20, 650, 0.5f, true});
            k.set_ptt(PttTiming{0.03f, 0.1f});
        });
        sound = std::thread([this] {
            std::vector<float> buffer(BUFFER);
            // Each buffer stamped with the instant it is due, not when this thread got to it: a
            // sound card's clock is steady, and the keying's own timing is what is tested here.
            Clock::time_point next = Clock::now();
            while (playing) {
                const Clock::time_point due = next;
                keyer.with_lock([&](Keyer& k) { timeline->render(k, buffer, 1, due); });
                samples.insert(samples.end(), buffer.begin(), buffer.end());
                next += std::chrono::microseconds(BUFFER * 1000000 / RATE);
                std::this_thread::sleep_until(next);
            }
        });
        KeyingConfig config;
        config.port = "/dev/ttyFAKE";
        KeyingParts parts;
        parts.port = std::make_unique<RecordingOutputs>(log);
        KeyingHooks hooks;
        hooks.note = [this](const std::string& line) {
            std::lock_guard<std::mutex> lock(notes_mutex);
            notes.push_back(line);
        };
        keying = std::make_unique<Keying>(config, make_heard_source(keyer, timeline),
                                          std::move(parts), std::move(hooks));
    }
    void TearDown() override { finish(); }
    // The keying gone first, then the sound thread: what was recorded can be read from then on.
    void finish() {
        keying.reset();
        playing = false;
        if (sound.joinable()) {
            sound.join();
        }
    }
    // The frames where a mark's tone starts: the first sound after 1 ms or more of silence.
    std::vector<std::uint64_t> mark_onsets() const {
        std::vector<std::uint64_t> onsets;
        std::size_t quiet = RATE;
        for (std::size_t i = 0; i < samples.size(); ++i) {
            if (samples[i] == 0.0f) {
                ++quiet;
            } else {
                if (quiet >= RATE / 1000) {
                    onsets.push_back(i);
                }
                quiet = 0;
            }
        }
        return onsets;
    }

    KeyerHandle keyer = KeyerHandle::make(RATE);
    std::shared_ptr<HeardTimeline> timeline = std::make_shared<HeardTimeline>(RATE, LATENCY);
    std::shared_ptr<CallLog> log = std::make_shared<CallLog>();
    std::atomic<bool> playing{true};
    std::vector<float> samples;  // the sound thread's until it is joined
    std::thread sound;
    std::mutex notes_mutex;
    std::vector<std::string> notes;  // read once the keying is gone
    std::unique_ptr<Keying> keying;
};

TEST_F(KeyingHeardTest, KeyComesDownWhereEachMarkIsHeardForItsLength) {
    keyer.with_lock([](Keyer& k) {
        const char32_t text[] = {U'a', U'e'};
        k.enqueue(text);
    });
    // a (dot, dash), e (dot) at 20 wpm, with the lead and the tail: about 0.7 s.
    std::this_thread::sleep_for(1s);
    finish();
    const std::vector<std::uint64_t> onsets = mark_onsets();
    const std::vector<LineCall> keys = log->of(true);
    ASSERT_EQ(onsets.size(), 3u);
    ASSERT_EQ(keys.size(), 6u);
    const double half_ramp_ms = RAMP_SECONDS / 2 * 1000.0;
    const double lengths_ms[] = {60, 180, 60};
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE("mark " + std::to_string(i));
        EXPECT_TRUE(keys[2 * i].on);
        EXPECT_NEAR(ms_between(timeline->heard_at(onsets[i]), keys[2 * i].at), half_ramp_ms, 1.5);
        EXPECT_NEAR(ms_between(keys[2 * i].at, keys[2 * i + 1].at), lengths_ms[i], 1.0);
    }
    const std::vector<LineCall> ptts = log->of(false);
    ASSERT_EQ(ptts.size(), 2u);
    EXPECT_NEAR(ms_between(ptts[0].at, keys.front().at), 30.0, 5.0);
    EXPECT_NEAR(ms_between(keys.back().at, ptts[1].at), 100.0, 5.0)
        << "the tail runs from the end of the last mark";
}

// A logger's tune: one mark of its seconds, past the watchdog, then a letter.
TEST_F(KeyingHeardTest, TuneKeysItsWholeLengthThenTheText) {
    keyer.with_lock([](Keyer& k) {
        const char32_t text[] = {tune_item(1), U'e'};
        k.enqueue(text);
    });
    std::this_thread::sleep_for(1500ms);
    finish();
    const std::vector<std::uint64_t> onsets = mark_onsets();
    const std::vector<LineCall> keys = log->of(true);
    ASSERT_EQ(onsets.size(), 2u);
    ASSERT_EQ(keys.size(), 4u);
    const double half_ramp_ms = RAMP_SECONDS / 2 * 1000.0;
    const double lengths_ms[] = {1000, 60};
    for (std::size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE("mark " + std::to_string(i));
        EXPECT_TRUE(keys[2 * i].on);
        EXPECT_NEAR(ms_between(timeline->heard_at(onsets[i]), keys[2 * i].at), half_ramp_ms, 1.5);
        EXPECT_NEAR(ms_between(keys[2 * i].at, keys[2 * i + 1].at), lengths_ms[i], 1.0);
    }
    EXPECT_EQ(notes, std::vector<std::string>{}) << "the watchdog let the tune be";
}

TEST_F(KeyingHeardTest, StopTakesTheKeyUpWhileTheRenderedDashPlaysOut) {
    keyer.with_lock([](Keyer& k) {
        const char32_t text[] = {U't'};
        k.enqueue(text);
    });
    ASSERT_TRUE(eventually([&] { return !log->of(true).empty(); }));
    std::this_thread::sleep_for(60ms);
    const Clock::time_point stopped = Clock::now();
    keyer.with_lock([](Keyer& k) { k.stop(); });
    std::this_thread::sleep_for(400ms);
    const std::vector<LineCall> keys = log->of(true);
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_FALSE(keys[1].on);
    EXPECT_LT(ms_between(stopped, keys[1].at), 5.0);
}

}  // namespace
}  // namespace clatterbox
