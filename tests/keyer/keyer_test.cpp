// The Keyer's queue, tape and window-facing operations: take_back, last_char, stop, pause, the tape
// trim, view, and speeds changed while a character is sent.
#include "keyer/keyer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "keyer/exact_seconds.h"
#include "keyer/keyer_probe.h"

namespace clatterbox {
namespace {

constexpr std::uint32_t RATE = 8000;

// A Keyer at 8000 frames per second, rendered in mono buffers; frame counts at 20 wpm:
// dot 480, dash 1440, letter gap 1440, space 2400.
class KeyerTest : public ::testing::Test {
  protected:
    Keyer keyer{RATE};

    void enqueue(std::u32string_view s) { keyer.enqueue(std::span(s.data(), s.size())); }
    void render(std::size_t frames) {
        std::vector<float> out(frames);
        keyer.render(out, 1);
    }
    std::u32string tape() const {
        KeyerView v = keyer.view(0);
        return {v.tape_tail.begin(), v.tape_tail.end()};
    }
    std::u32string queued() const {
        KeyerView v = keyer.view(0);
        return {v.queued.begin(), v.queued.end()};
    }
};

TEST_F(KeyerTest, StartsIdleWithTheInitialParameters) {
    EXPECT_EQ(KeyerProbe::sample_rate(keyer), RATE);
    EXPECT_EQ(KeyerProbe::params(keyer).wpm, 20.0f);
    EXPECT_EQ(KeyerProbe::params(keyer).effective_wpm, 20.0f);
    EXPECT_EQ(KeyerProbe::params(keyer).tone_hz, 650.0f);
    EXPECT_EQ(KeyerProbe::params(keyer).volume, 0.5f);
    EXPECT_TRUE(KeyerProbe::params(keyer).sound);
    EXPECT_FALSE(keyer.paused());
    EXPECT_FALSE(keyer.is_busy());
    EXPECT_FALSE(keyer.last_char().has_value());
    KeyerView v = keyer.view(0);
    EXPECT_TRUE(v.tape_tail.empty());
    EXPECT_FALSE(v.current.has_value());
}

TEST_F(KeyerTest, TakeBackRemovesNewestQueuedOnly) {
    enqueue(U"KAB");
    render(1);  // K is being sent; A and B wait
    ASSERT_EQ(keyer.current()->ch, U'K');
    keyer.take_back(3);
    EXPECT_EQ(queued(), U"");
    EXPECT_EQ(keyer.current()->ch, U'K');
    EXPECT_EQ(tape(), U"");
    keyer.take_back(5);  // an empty queue stays empty
    EXPECT_EQ(keyer.view(0).queued_total, 0u);

    enqueue(U"XYZ");
    keyer.take_back(1);
    EXPECT_EQ(queued(), U"XY");
}

TEST_F(KeyerTest, LastCharLooksAtQueueThenCurrentThenTape) {
    enqueue(U"E ");
    EXPECT_EQ(keyer.last_char(), U' ');
    render(1);  // E sending, space queued
    EXPECT_EQ(keyer.last_char(), U' ');
    render(1920);  // E on the tape, the space is being sent, the queue is empty
    ASSERT_TRUE(keyer.current().has_value());
    EXPECT_EQ(keyer.current()->ch, U' ');
    EXPECT_EQ(keyer.view(0).queued_total, 0u);
    EXPECT_EQ(keyer.last_char(), U' ');
    keyer.stop();
    EXPECT_EQ(tape(), U"E ");
    EXPECT_EQ(keyer.last_char(), U' ');
}

TEST_F(KeyerTest, StopAfterFirstDashOfKPutsKOnTheTape) {
    enqueue(U"KMN");
    render(1440 + 10);  // into the gap after K's first dash
    ASSERT_EQ(keyer.current()->ch, U'K');
    keyer.stop();
    EXPECT_EQ(tape(), U"K");
    EXPECT_EQ(keyer.view(0).queued_total, 0u);
    EXPECT_FALSE(keyer.current().has_value());
    EXPECT_TRUE(KeyerProbe::elements(keyer).empty());
    EXPECT_EQ(KeyerProbe::element_index(keyer), 0u);
    EXPECT_EQ(keyer.samples_left(), 0u);
    EXPECT_FALSE(keyer.is_busy());
    render(5000);
    EXPECT_EQ(tape(), U"K");  // nothing more was sent
}

TEST_F(KeyerTest, StopWhileIdleOrPausedChangesNoTape) {
    keyer.stop();
    EXPECT_EQ(keyer.tape_size(), 0u);
    keyer.toggle_pause();
    enqueue(U"AB");
    keyer.stop();
    EXPECT_EQ(keyer.tape_size(), 0u);
    EXPECT_EQ(keyer.view(0).queued_total, 0u);
    EXPECT_TRUE(keyer.paused());  // a paused Keyer stays paused
}

TEST_F(KeyerTest, PauseDuringFirstDashFinishesTheCharacterThenHolds) {
    enqueue(U"TE");
    render(10);  // T's dash is playing
    keyer.toggle_pause();
    render(1440 + 1440 - 10);  // the rest of T, letter gap included
    EXPECT_TRUE(keyer.current().has_value());
    render(1);  // the frame in which T reaches the tape: E must not start
    EXPECT_EQ(tape(), U"T");
    EXPECT_FALSE(keyer.current().has_value());
    render(20000);
    EXPECT_EQ(queued(), U"E");
    EXPECT_TRUE(keyer.is_busy());  // held with a character waiting
    keyer.toggle_pause();
    render(1);
    ASSERT_TRUE(keyer.current().has_value());
    EXPECT_EQ(keyer.current()->ch, U'E');
}

TEST_F(KeyerTest, PauseWhileIdleHoldsTheQueue) {
    keyer.toggle_pause();
    enqueue(U"E");
    render(100);
    EXPECT_FALSE(keyer.current().has_value());
    EXPECT_EQ(keyer.view(0).paused, true);
    keyer.toggle_pause();
    render(1);
    EXPECT_EQ(keyer.current()->ch, U'E');
}

TEST_F(KeyerTest, NewSpeedAppliesFromTheNextCharacter) {
    enqueue(U"EE");
    render(1);
    keyer.set_params(
        {.wpm = 10, .effective_wpm = 10, .tone_hz = 650, .volume = 0.5f, .sound = true});
    EXPECT_EQ(KeyerProbe::elements(keyer)[0].samples, 480u);  // the first E keeps 20 wpm
    render(1919);
    EXPECT_EQ(tape(), U"");
    render(1);  // E reaches the tape after exactly its 20 wpm length; the second one starts
    EXPECT_EQ(tape(), U"E");
    EXPECT_EQ(KeyerProbe::elements(keyer)[0].samples, 960u);  // 10 wpm dot
    EXPECT_EQ(KeyerProbe::elements(keyer)[1].samples, 2880u);
}

TEST_F(KeyerTest, SetParamsStoresAllFive) {
    keyer.set_params(
        {.wpm = 30, .effective_wpm = 12, .tone_hz = 800, .volume = 0.25f, .sound = false});
    EXPECT_EQ(KeyerProbe::params(keyer).wpm, 30.0f);
    EXPECT_EQ(KeyerProbe::params(keyer).effective_wpm, 12.0f);
    EXPECT_EQ(KeyerProbe::params(keyer).tone_hz, 800.0f);
    EXPECT_EQ(KeyerProbe::params(keyer).volume, 0.25f);
    EXPECT_FALSE(KeyerProbe::params(keyer).sound);
}

TEST_F(KeyerTest, TapeTrimsAtThe20001stCharacter) {
    // At an absurd speed every element lasts one frame: a space is one frame, E two.
    keyer.set_params(
        {.wpm = 1e9f, .effective_wpm = 1e9f, .tone_hz = 650, .volume = 0.5f, .sound = true});
    std::vector<char32_t> spaces(TAPE_LIMIT, U' ');
    keyer.enqueue(spaces);
    render(TAPE_LIMIT + 1);  // the last space reaches the tape in the frame after its gap
    ASSERT_EQ(keyer.tape_size(), TAPE_LIMIT);
    ASSERT_FALSE(keyer.is_busy());
    KeyerView before = keyer.view(0);
    EXPECT_EQ(before.tape_tail.size(), TAPE_LIMIT);

    enqueue(U"E");
    render(3);  // E reaches the tape as the 20001st character: the oldest 5000 go
    KeyerView after = keyer.view(0);
    EXPECT_EQ(after.tape_tail.size(), TAPE_LIMIT + 1 - TAPE_TRIM);
    EXPECT_LT(after.tape_tail.size(), before.tape_tail.size());
    EXPECT_EQ(after.tape_tail.size(), 15001u);
    EXPECT_EQ(after.tape_tail.back(), U'E');
    EXPECT_EQ(after.tape_tail.front(), U' ');
}

TEST_F(KeyerTest, ViewCopiesTapeTailCurrentQueueAndPause) {
    enqueue(U"ET ");
    render(1920 + 1);  // E sent, T sending
    enqueue(U"AB");
    KeyerView v = keyer.view(0);
    EXPECT_EQ(v.tape_tail, std::vector<char32_t>{U'E'});
    ASSERT_TRUE(v.current.has_value());
    EXPECT_EQ(*v.current, (CurrentChar{U'T', 0, true, true}));
    EXPECT_EQ(v.queued, (std::vector<char32_t>{U' ', U'A', U'B'}));
    EXPECT_FALSE(v.paused);

    // tape_from at and beyond the tape's end gives an empty tail and leaves the tape alone.
    EXPECT_TRUE(keyer.view(1).tape_tail.empty());
    EXPECT_TRUE(keyer.view(1000000).tape_tail.empty());
    EXPECT_EQ(keyer.view(0).tape_tail, std::vector<char32_t>{U'E'});
}

TEST_F(KeyerTest, ViewTellsHowLongTheElementHasBeenRendered) {
    EXPECT_EQ(keyer.view(0).element_seconds, 0.0f);  // idle
    enqueue(U"E");
    EXPECT_EQ(keyer.view(0).element_seconds, 0.0f);  // queued, not started
    struct Step {
        std::size_t frames;  // rendered before the look
        bool key_down;
        float seconds;
    };
    for (const Step& step : {
             Step{24, true, 0.003f},     // 3 ms into E's dot
             Step{456, true, 0.060f},    // its last frame
             Step{24, false, 0.003f},    // 3 ms into the letter gap: counted from its start
             Step{1416, false, 0.180f},  // the gap's last frame
         }) {
        render(step.frames);
        const KeyerView v = keyer.view(0);
        ASSERT_TRUE(v.current);
        EXPECT_EQ(v.current->key_down, step.key_down);
        EXPECT_NEAR(v.element_seconds, step.seconds, 1e-6f);
    }
    render(1);
    EXPECT_FALSE(keyer.view(0).current);
    EXPECT_EQ(keyer.view(0).element_seconds, 0.0f);  // sent: no element
    enqueue(U"T");
    render(8);
    keyer.stop();
    EXPECT_EQ(keyer.view(0).element_seconds, 0.0f);  // stopped halfway
}

TEST_F(KeyerTest, ViewIntoGivesTheSameCopyAndReusesStorage) {
    KeyerView out;
    out.queued.reserve(64);
    out.tape_tail = {U'X', U'Y', U'Z'};  // stale content is replaced, not appended to
    enqueue(U"SOS");
    render(1);
    keyer.view_into(0, out);
    KeyerView fresh = keyer.view(0);
    EXPECT_EQ(out.tape_tail, fresh.tape_tail);
    EXPECT_EQ(out.current, fresh.current);
    EXPECT_EQ(out.queued, fresh.queued);
    EXPECT_GE(out.queued.capacity(), 64u);
}

TEST_F(KeyerTest, QueueKeepsOrderAcrossItsWrapAndGrowth) {
    // Interleave sending (pops at the front) with enqueues so the ring wraps and then grows.
    keyer.set_params(
        {.wpm = 20, .effective_wpm = 20, .tone_hz = 650, .volume = 0.5f, .sound = true});
    std::u32string expected;
    std::u32string sent;
    const std::u32string word = U"PARIS ";
    for (int round = 0; round < 40; ++round) {
        for (int k = 0; k <= round % 5; ++k) {
            enqueue(word);
            expected += word;
        }
        render(9000);
    }
    while (keyer.is_busy()) {
        render(50000);
    }
    EXPECT_EQ(tape(), expected);
}

TEST_F(KeyerTest, WithLockSharesOneKeyer) {
    KeyerHandle handle = KeyerHandle::make(RATE);
    KeyerHandle copy = handle;
    EXPECT_EQ(handle.use_count(), 2);
    handle.with_lock([](Keyer& k) {
        const std::u32string s = U"E";
        k.enqueue(s);
    });
    EXPECT_EQ(copy.with_lock([](Keyer& k) { return k.last_char(); }), U'E');
    EXPECT_FALSE(KeyerHandle{});
}

}  // namespace
}  // namespace clatterbox

namespace clatterbox {
namespace {

// `n` characters of mixed text: letters, digits, signs and single spaces.
std::u32string mixed(std::size_t n) {
    static constexpr std::u32string_view WORDS = U"THE QUICK BROWN FOX, 73 DE N0CALL? ";
    std::u32string s;
    s.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        s += WORDS[i % WORDS.size()];
    }
    return s;
}

TEST_F(KeyerTest, QueueHoldsAtMostItsLimit) {
    const std::u32string text = mixed(QUEUE_LIMIT - 10);
    EXPECT_EQ(keyer.enqueue(text), text.size());
    EXPECT_EQ(keyer.queue_room(), 10u);
    // Only ten of these fit; the rest is not queued, and the queue's back is the tenth.
    EXPECT_EQ(keyer.enqueue(std::u32string(U"ABCDEFGHIJKLMN")), 10u);
    EXPECT_EQ(keyer.view(0).queued_total, QUEUE_LIMIT);
    EXPECT_EQ(keyer.last_char(), U'J');
    EXPECT_EQ(keyer.enqueue(std::u32string(U"Z")), 0u);
    EXPECT_EQ(keyer.last_char(), U'J');
    // Sending makes room again: the first character leaves the queue when it starts.
    render(1);
    EXPECT_EQ(keyer.queue_room(), 1u);
    EXPECT_EQ(keyer.enqueue(std::u32string(U"YZ")), 1u);
    EXPECT_EQ(keyer.last_char(), U'Y');
    keyer.stop();
    EXPECT_EQ(keyer.queue_room(), QUEUE_LIMIT);
    EXPECT_EQ(keyer.enqueue(text), text.size());
}

// The running counts of what waits always equal the counts of the queue as it is, through every
// way characters come and go; and the estimate from them stays within a second of the exact sum
// of the terms, at whatever speed the user sets later.
TEST_F(KeyerTest, RunningCountsFollowTheQueueAtAnySpeed) {
    const auto check = [&](const char* when) {
        const KeyerView v = keyer.view(0);
        SendCounts counted;
        for (char32_t ch : v.queued) {
            counted.add(ch);
        }
        ASSERT_EQ(keyer.view(0).queued_counts, counted) << when;
        EXPECT_EQ(v.queued_counts, counted) << when;
        const std::pair<float, float> speeds[] = {{20, 20}, {5, 5}, {50, 50}, {20, 10}, {31, 7}};
        for (const auto& [wpm, overall] : speeds) {
            const double exact = exact_seconds(
                std::u32string_view(v.queued.data(), v.queued.size()), timing_for(wpm, overall));
            EXPECT_NEAR(waiting_seconds(keyer.view(0).queued_counts, wpm, overall), exact, 1.0)
                << when << " at " << wpm << "/" << overall;
        }
    };
    enqueue(mixed(QUEUE_LIMIT));
    check("full");
    keyer.set_params(
        {.wpm = 50, .effective_wpm = 50, .tone_hz = 650, .volume = 0.5f, .sound = true});
    render(RATE * 3);  // a few characters sent at another speed
    ASSERT_LT(keyer.view(0).queued_total, QUEUE_LIMIT);
    check("after sending");
    keyer.take_back(12345);
    check("after take-back");
    enqueue(U"SOS SOS");
    check("after typing more");
    keyer.stop();
    EXPECT_EQ(keyer.view(0).queued_counts, SendCounts{});
    check("after stop");
}

TEST_F(KeyerTest, ViewOfALongQueueCopiesItsEnds) {
    const std::u32string text = mixed(10000);
    enqueue(text);
    KeyerView v;
    keyer.view_into(0, v, 100);
    EXPECT_EQ(std::u32string(v.queued.begin(), v.queued.end()), text.substr(0, 100));
    EXPECT_EQ(std::u32string(v.queued_back.begin(), v.queued_back.end()), text.substr(9900));
    EXPECT_EQ(v.queued_total, 10000u);
    EXPECT_EQ(v.queued_skipped(), 9800u);
    // A queue that two ends would cover is copied whole, front first, with no back stretch.
    keyer.view_into(0, v, 5000);
    EXPECT_EQ(std::u32string(v.queued.begin(), v.queued.end()), text);
    EXPECT_TRUE(v.queued_back.empty());
    EXPECT_EQ(v.queued_skipped(), 0u);
    // After sending, the front moves on; the copy follows it.
    render(RATE * 2);
    const std::size_t sent = text.size() - keyer.view(0).queued_total;
    ASSERT_GT(sent, 0u);
    keyer.view_into(0, v, 100);
    EXPECT_EQ(std::u32string(v.queued.begin(), v.queued.end()), text.substr(sent, 100));
}

}  // namespace
}  // namespace clatterbox

namespace clatterbox {
namespace {

// The ring's storage is a power of two (32 for a limit of 20): stretches copied across its wrap
// come out in order, and appends stop at the limit.
TEST(CharRing, CopiesStretchesAcrossTheWrapAndStopsAtItsLimit) {
    CharRing ring(20);
    std::u32string model;
    const std::u32string abc = U"ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    for (int round = 0; round < 10; ++round) {
        const std::size_t added = ring.append(abc.data(), abc.size());
        EXPECT_EQ(added, std::min<std::size_t>(abc.size(), 20 - model.size()));
        model += abc.substr(0, added);
        for (int i = 0; i < 7; ++i) {
            ring.pop_front();
            model.erase(0, 1);
        }
        ASSERT_EQ(ring.size(), model.size());
        std::vector<char32_t> out;
        ring.copy_to(out);
        EXPECT_EQ(std::u32string(out.begin(), out.end()), model) << "round " << round;
        ring.copy_to(model.size() - 5, 5, out);
        EXPECT_EQ(std::u32string(out.begin(), out.end()), model.substr(model.size() - 5));
        ring.copy_to(2, 4, out);
        EXPECT_EQ(std::u32string(out.begin(), out.end()), model.substr(2, 4));
    }
}

}  // namespace
}  // namespace clatterbox
