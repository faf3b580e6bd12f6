// The line thread against a scripted Keyer and heard timeline on the real clock, with outputs that
// record each call and its time: the edges where the tone is heard, and every way the key must
// come up: a stop, a stalled output, the watchdog, a lost port, the way out. Also under
// ThreadSanitizer.
#include "keying/keying.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <string>
#include <vector>

#include "keying/keying_fakes.h"

namespace clatterbox {
namespace {

using namespace test;

constexpr const char* PORT = "/dev/ttyFAKE";

class KeyingTest : public ::testing::Test {
  protected:
    static KeyingConfig config() {
        KeyingConfig config;
        config.port = PORT;
        config.key_line = ModemLine::dtr;
        config.ptt_line = ModemLine::rts;
        config.lead = 50ms;
        config.tail = 200ms;
        return config;
    }

    std::unique_ptr<Keying> start(KeyingConfig config = KeyingTest::config(),
                                  std::string port_error = {}) {
        KeyingParts parts;
        if (port_error.empty()) {
            parts.port = std::make_unique<RecordingOutputs>(log);
        }
        parts.port_error = port_error;
        KeyingHooks hooks;
        hooks.raise_priority = [] { return false; };
        hooks.request_repaint = [this] { ++repaints; };
        hooks.note = [this](const std::string& line) {
            std::lock_guard<std::mutex> lock(notes_mutex);
            notes.push_back(line);
        };
        return std::make_unique<Keying>(std::move(config), script_source(handle), std::move(parts),
                                        std::move(hooks));
    }

    template <class F>
    void script(F&& f) {
        handle.with_lock([&](ScriptedKeyer& keyer) { f(keyer); });
    }

    std::vector<std::string> notes_with(const std::string& part) {
        std::lock_guard<std::mutex> lock(notes_mutex);
        std::vector<std::string> found;
        for (const std::string& note : notes) {
            if (note.find(part) != std::string::npos) {
                found.push_back(note);
            }
        }
        return found;
    }

    bool key_is(bool down) {
        auto keys = log->of(true);
        return keys.empty() ? !down : keys.back().on == down;
    }
    bool ptt_is(bool on) {
        auto ptts = log->of(false);
        return ptts.empty() ? !on : ptts.back().on == on;
    }

    ScriptHandle handle;
    std::shared_ptr<CallLog> log = std::make_shared<CallLog>();
    std::mutex notes_mutex;
    std::vector<std::string> notes;
    std::atomic<int> repaints{0};
};

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? NAN : values[values.size() / 2];
}

using Marks = std::vector<std::pair<Clock::duration, Clock::duration>>;

// The key edges of the script, in order.
std::vector<Clock::time_point> key_edges(const ScriptedKeyer& keyer) {
    std::vector<Clock::time_point> edges;
    bool down = false;
    for (const auto& [at, state] : keyer.changes) {
        if (state.key_down != down) {
            edges.push_back(at);
            down = state.key_down;
        }
    }
    return edges;
}

TEST_F(KeyingTest, KeyFollowsTheHeardMarksAndPttSpansLeadToTail) {
    // "paris" at 20 wpm: dot 60 ms, dash 180 ms, gaps of one dot, letter gaps of three.
    const Clock::duration dot = 60ms, dash = 180ms;
    const Marks paris = {{dot, dot}, {dash, dot},     {dash, dot},    {dot, 3 * dot},  // p
                         {dot, dot}, {dash, 3 * dot},                                  // a
                         {dot, dot}, {dash, dot},     {dot, 3 * dot},                  // r
                         {dot, dot}, {dot, 3 * dot},                                   // i
                         {dot, dot}, {dot, dot},      {dot, 0ms}};                     // s
    const Clock::time_point first_mark = Clock::now() + 150ms;
    std::vector<Clock::time_point> expected;
    script([&](ScriptedKeyer& k) {
        k.add_marks(first_mark, paris, 50ms, 200ms);
        k.ptt_wanted = true;
        expected = key_edges(k);
    });
    auto keying = start();
    const Clock::time_point ptt_end = expected.back() + 200ms;
    std::this_thread::sleep_until(ptt_end + 50ms);
    keying.reset();

    const std::vector<LineCall> keys = log->of(true);
    ASSERT_EQ(keys.size(), expected.size());
    std::vector<double> edge_error, length_error;
    double worst = 0;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        EXPECT_EQ(keys[i].on, i % 2 == 0) << "edge " << i;
        const double error = std::abs(ms_between(expected[i], keys[i].at));
        edge_error.push_back(error);
        worst = std::max(worst, error);
        if (i > 0) {
            length_error.push_back(std::abs(ms_between(keys[i - 1].at, keys[i].at) -
                                            ms_between(expected[i - 1], expected[i])));
        }
    }
    // The figures hold for the median on a machine as busy as this one; a preempted edge may be
    // late, but never by as much as an element.
    EXPECT_LT(median(edge_error), 1.0);
    EXPECT_LT(median(length_error), 0.5);
    EXPECT_LT(worst, 30.0);

    const std::vector<LineCall> ptts = log->of(false);
    ASSERT_EQ(ptts.size(), 2u);
    EXPECT_TRUE(ptts[0].on);
    EXPECT_NEAR(ms_between(first_mark - 50ms, ptts[0].at), 0.0, 5.0);
    EXPECT_FALSE(ptts[1].on);
    EXPECT_NEAR(ms_between(ptt_end, ptts[1].at), 0.0, 5.0);
    EXPECT_LT(ptts[0].at, keys.front().at);
    EXPECT_GT(ptts[1].at, keys.back().at);
}

TEST_F(KeyingTest, StatusSaysWhatTheLinesDo) {
    auto keying = start();
    EXPECT_EQ(keying->status(), "Key: /dev/ttyFAKE (DTR key, RTS PTT): ready");
    script([&](ScriptedKeyer& k) {
        k.add_marks(Clock::now() + 20ms, {{300ms, 0ms}}, 10ms, 100ms);
        k.ptt_wanted = true;
    });
    EXPECT_TRUE(eventually([&] { return keying->status().ends_with(": keying"); }));
    script([&](ScriptedKeyer& k) { k.ptt_wanted = false; });
    EXPECT_TRUE(eventually([&] { return keying->status().ends_with(": ready"); }));
    keying->hold_ptt(true);
    EXPECT_TRUE(eventually([&] { return keying->status().ends_with(": PTT on"); }));
    EXPECT_GT(repaints.load(), 0);
    keying.reset();

    // Nothing heard any more (a slow run may still be inside the marks above).
    script([&](ScriptedKeyer& k) { k.changes.clear(); });
    KeyingConfig key_only = config();
    key_only.ptt_line.reset();
    key_only.key_line = ModemLine::rts;
    EXPECT_EQ(start(key_only)->status(), "Key: /dev/ttyFAKE (RTS key): ready");
}

TEST_F(KeyingTest, StopTakesTheKeyUpWhileTheRenderedTonePlaysOut) {
    // A long mark, then a stop 100 ms into it: what was rendered before the stop (the mark goes
    // on for 60 ms more, and a second mark follows it) still plays, but the key stays up.
    const Clock::time_point mark = Clock::now() + 80ms;
    script([&](ScriptedKeyer& k) {
        k.changes = {{mark - 20ms, {false, true}},  {mark, {true, true}},
                     {mark + 130ms, {false, true}}, {mark + 140ms, {true, true}},
                     {mark + 400ms, {false, true}}, {mark + 600ms, {false, false}}};
        k.ptt_wanted = true;
    });
    auto keying = start();
    std::this_thread::sleep_until(mark + 100ms);
    Clock::time_point stopped, rendered;
    script([&](ScriptedKeyer& k) {
        stopped = Clock::now();
        rendered = k.rendered_until();
        ++k.stop_count;
        // After the stop: the fade, then new text once the rendered part has played.
        std::erase_if(k.changes, [&](const auto& change) { return change.first >= rendered; });
        k.changes.push_back({rendered, {false, true}});
        k.changes.push_back({rendered + 100ms, {true, true}});
        k.changes.push_back({rendered + 160ms, {false, true}});
        k.changes.push_back({rendered + 400ms, {false, false}});
    });
    std::this_thread::sleep_until(rendered + 450ms);
    keying.reset();

    const std::vector<LineCall> keys = log->of(true);
    ASSERT_EQ(keys.size(), 4u);
    EXPECT_TRUE(keys[0].on);
    EXPECT_FALSE(keys[1].on);
    EXPECT_LT(ms_between(stopped, keys[1].at), 5.0) << "the key came up late after the stop";
    // The second mark, rendered before the stop, is heard but not keyed; the new text is.
    EXPECT_TRUE(keys[2].on);
    EXPECT_NEAR(ms_between(rendered + 100ms, keys[2].at), 0.0, 5.0);
    EXPECT_FALSE(keys[3].on);
}

TEST_F(KeyingTest, StalledOutputTakesTheKeyUpAndPttAfterItsTail) {
    const Clock::time_point mark = Clock::now() + 80ms;
    script([&](ScriptedKeyer& k) {
        k.add_marks(mark, {{400ms, 0ms}}, 50ms, 200ms);
        k.ptt_wanted = true;
    });
    auto keying = start();
    const Clock::time_point stall = mark + 150ms;
    std::this_thread::sleep_until(stall - 60ms);
    script([&](ScriptedKeyer& k) { k.stalled_at = stall; });
    std::this_thread::sleep_until(stall + 400ms);

    const std::vector<LineCall> keys = log->of(true);
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_NEAR(ms_between(stall, keys[1].at), 0.0, 5.0);
    const std::vector<LineCall> ptts = log->of(false);
    ASSERT_EQ(ptts.size(), 2u);
    EXPECT_FALSE(ptts[1].on);
    EXPECT_NEAR(ms_between(keys[1].at + 200ms, ptts[1].at), 0.0, 5.0);
}

TEST_F(KeyingTest, WatchdogEndsAKeyDownThatLastsTooLong) {
    EXPECT_NEAR(std::chrono::duration<double>(keying_watchdog()).count(), 0.964, 0.001);
    const Clock::time_point mark = Clock::now() + 50ms;
    script([&](ScriptedKeyer& k) {
        k.add_marks(mark, {{1500ms, 100ms}, {60ms, 0ms}}, 10ms, 100ms);
        k.ptt_wanted = true;
    });
    auto keying = start();
    std::this_thread::sleep_until(mark + 1800ms);
    keying.reset();

    const std::vector<LineCall> keys = log->of(true);
    ASSERT_EQ(keys.size(), 4u);
    EXPECT_FALSE(keys[1].on);
    EXPECT_NEAR(ms_between(keys[0].at, keys[1].at), 964.0, 5.0);
    // Up until the heard key-up at 1.5 s; the next mark is keyed again.
    EXPECT_TRUE(keys[2].on);
    EXPECT_NEAR(ms_between(mark + 1600ms, keys[2].at), 0.0, 5.0);
    EXPECT_EQ(notes_with("key held down past 964 ms").size(), 1u);
}

// A logger's tune is one long mark of the Keyer's: the watchdog lets it stay down its own length
// and 100 ms more, and no other mark, not even one just before a tune that is already rendered.
TEST_F(KeyingTest, WatchdogAllowsATuneItsOwnLength) {
    EXPECT_EQ(tune_allowance(1000ms), 1100ms);
    EXPECT_EQ(tune_allowance(10s), 10100ms);
    EXPECT_EQ(tune_allowance(60s), 10100ms);
    EXPECT_EQ(tune_allowance(100ms), keying_watchdog());
    struct Case {
        const char* name;
        Clock::duration latency;
        Clock::duration before;           // a mark before the tune (0: none), then 50 ms of gap
        Clock::duration rendered;         // the tune's mark as the Keyer renders it
        Clock::duration heard;            // the key line as heard
        std::vector<double> expected_ms;  // each key-down's length
        int note_ms;                      // the allowance the watchdog's note names; 0: no note
    };
    const Case cases[] = {
        {"its own length", 60ms, 0ms, 1000ms, 1000ms, {1000}, 0},
        // The heard line stuck down past the tune's end: up 100 ms after it.
        {"stuck past its end", 60ms, 0ms, 1000ms, 1500ms, {1100}, 1100},
        // Rendered a second ahead, the tune is under way when the mark before it is heard
        // going down, but that mark's key-up is rendered too: not the tune's.
        {"a mark before it", 1000ms, 1000ms, 2000ms, 2000ms, {964, 2000}, 964},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        handle = ScriptHandle();
        log = std::make_shared<CallLog>();
        {
            std::lock_guard<std::mutex> lock(notes_mutex);
            notes.clear();
        }
        const Clock::time_point first = Clock::now() + 100ms;
        const Clock::time_point tune_at = first + (c.before > 0ms ? c.before + 50ms : 0ms);
        script([&](ScriptedKeyer& k) {
            k.latency = c.latency;
            k.ptt_wanted = true;
            if (c.before > 0ms) {
                k.changes.push_back({first - 50ms, {false, true}});
                k.changes.push_back({first, {true, true}});
                k.changes.push_back({first + c.before, {false, true}});
                k.add_tune(tune_at, c.rendered, c.heard, 0ms, 200ms);
            } else {
                k.add_tune(tune_at, c.rendered, c.heard, 50ms, 200ms);
            }
        });
        auto keying = start();
        std::this_thread::sleep_until(tune_at + c.heard + 300ms);
        keying.reset();

        const std::vector<LineCall> keys = log->of(true);
        std::vector<double> lengths;
        for (std::size_t i = 0; i + 1 < keys.size(); i += 2) {
            EXPECT_TRUE(keys[i].on && !keys[i + 1].on);
            lengths.push_back(ms_between(keys[i].at, keys[i + 1].at));
        }
        ASSERT_EQ(lengths.size(), c.expected_ms.size());
        for (std::size_t i = 0; i < lengths.size(); ++i) {
            EXPECT_NEAR(lengths[i], c.expected_ms[i], 5.0) << "key-down " << i;
        }
        // A tune's allowance counts from the key-down as the thread saw it, to the millisecond.
        const std::vector<std::string> tripped = notes_with("key held down past ");
        ASSERT_EQ(tripped.size(), c.note_ms > 0 ? 1u : 0u);
        if (c.note_ms > 0) {
            const std::string& note = tripped.front();
            EXPECT_NEAR(std::stoi(note.substr(note.find("past ") + 5)), c.note_ms, 5) << note;
        }
    }
}

TEST_F(KeyingTest, HeldPttStaysOnUntilReleasedOrTheWayOut) {
    auto keying = start();
    keying->hold_ptt(true);
    EXPECT_TRUE(eventually([&] { return ptt_is(true); }));
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(ptt_is(true));
    keying->hold_ptt(false);
    EXPECT_TRUE(eventually([&] { return ptt_is(false); }));
    keying->hold_ptt(true);
    EXPECT_TRUE(eventually([&] { return ptt_is(true); }));
    keying.reset();
    EXPECT_TRUE(ptt_is(false));
    EXPECT_TRUE(log->of(true).empty()) << "holding PTT keyed the transmitter";
}

TEST_F(KeyingTest, LostPortStopsTheKeyingWithOneNote) {
    const Clock::time_point mark = Clock::now() + 50ms;
    script([&](ScriptedKeyer& k) {
        k.add_marks(mark, {{60ms, 60ms}, {60ms, 60ms}, {60ms, 0ms}}, 20ms, 100ms);
        k.ptt_wanted = true;
    });
    auto keying = start();
    std::this_thread::sleep_until(mark + 30ms);
    log->fail_from_now("Input/output error");
    std::this_thread::sleep_until(mark + 400ms);
    const std::string lost = "Key: /dev/ttyFAKE lost: Input/output error";
    EXPECT_EQ(keying->status(), lost);
    EXPECT_EQ(notes_with(lost).size(), 1u);
    // The failed key-up, then a try at dropping both lines, then nothing more.
    const std::vector<LineCall> calls = log->calls();
    ASSERT_GE(calls.size(), 3u);
    EXPECT_TRUE(calls[calls.size() - 2].key && !calls[calls.size() - 2].on);
    EXPECT_TRUE(!calls.back().key && !calls.back().on);
    keying.reset();
    EXPECT_EQ(log->calls().size(), calls.size());
}

TEST_F(KeyingTest, PortThatCannotBeOpenedKeysNothing) {
    script([&](ScriptedKeyer& k) {
        k.add_marks(Clock::now() + 20ms, {{60ms, 0ms}}, 10ms, 50ms);
        k.ptt_wanted = true;
    });
    auto keying = start(config(), "Permission denied");
    const std::string text = "Key: /dev/ttyFAKE cannot be opened: Permission denied";
    EXPECT_EQ(keying->status(), text);
    std::this_thread::sleep_for(150ms);
    keying.reset();
    EXPECT_EQ(notes_with(text).size(), 1u);
}

TEST_F(KeyingTest, WayOutMidMarkAndMidTailDropsKeyThenPtt) {
    for (bool mid_mark : {true, false}) {
        SCOPED_TRACE(mid_mark ? "mid-mark" : "mid-tail");
        log = std::make_shared<CallLog>();
        const Clock::time_point mark = Clock::now() + 50ms;
        script([&](ScriptedKeyer& k) {
            k.changes.clear();
            k.add_marks(mark, {{mid_mark ? 700ms : 60ms, 0ms}}, 20ms, 2000ms);
            k.ptt_wanted = true;
        });
        auto keying = start();
        std::this_thread::sleep_until(mark + 200ms);
        EXPECT_EQ(key_is(true), mid_mark);
        const Clock::time_point closing = Clock::now();
        keying.reset();
        const std::vector<LineCall> calls = log->calls();
        ASSERT_FALSE(calls.empty());
        EXPECT_TRUE(!calls.back().key && !calls.back().on);
        EXPECT_TRUE(key_is(false));
        EXPECT_LT(ms_between(closing, calls.back().at), 10.0);
        script([&](ScriptedKeyer& k) { k.ptt_wanted = false; });
    }
}

// The spin before an edge grows with a late wake-up at once, so that the next edge is met even
// if the system wakes the thread as late again, and shrinks back as wake-ups come on time.
TEST(SpinMarginTest, CoversTheLatestLateWakeUpAndFadesBackToTheLeast) {
    using us = std::chrono::microseconds;
    SpinMargin spin(us(300), us(2000));
    EXPECT_EQ(spin.margin(), us(300));
    spin.woke(us(-40));  // an early return changes nothing
    spin.woke(us(50));   // within the least margin
    EXPECT_EQ(spin.margin(), us(300));

    spin.woke(us(1200));
    EXPECT_EQ(spin.margin(), us(1200) + SpinMargin::RESERVE);
    spin.woke(us(5000));  // a stall longer than any spin is worth
    EXPECT_EQ(spin.margin(), us(2000));

    // A few seconds of prompt wake-ups (one every KEYING_POLL at least) bring it back.
    SpinMargin fading(us(300), us(2000));
    fading.woke(us(1200));
    for (int i = 0; i < 400; ++i) {
        fading.woke(us(40));
    }
    EXPECT_GT(fading.margin(), us(800));
    EXPECT_LT(fading.margin(), us(1200) + SpinMargin::RESERVE);
    for (int i = 0; i < 4000; ++i) {
        fading.woke(us(40));
    }
    EXPECT_EQ(fading.margin(), us(300));
}

}  // namespace
}  // namespace clatterbox
