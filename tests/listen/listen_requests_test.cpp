// The requests of a logger as the sender and the window both carry them out: what each does to
// the settings and the queue, what it reports, and when the replies are due. The Keyer is driven
// by hand, so "keyed" is exact.
#include "listen/listen_requests.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "keyer/morse.h"
#include "keyer/notice.h"
#include "keyer/signs.h"
#include "keyer/timing.h"

namespace clatterbox {
namespace {

const std::string ESC(1, '\x1b');
constexpr std::uint32_t RATE = 8000;
// Two loggers on this machine; the tables' datagrams come from the first unless they say.
const net::Peer LOGGER{0x7F000001, 40000};
const net::Peer OTHER{0x7F000001, 40001};

struct Applier : ::testing::Test {
    Settings start = [] {
        Settings s;
        s.wpm = 30;
        s.effective_wpm = 30;
        return s;
    }();
    Settings settings = start;
    KeyerHandle keyer = KeyerHandle::make(RATE);
    std::ostringstream err;
    ListenNotes notes{err, "clatterbox"};
    WaitingReplies replies{keyer};

    std::size_t waiting() {
        return keyer.with_lock([](Keyer& k) { return QUEUE_LIMIT - k.queue_room(); });
    }
    bool busy() {
        return keyer.with_lock([](Keyer& k) { return k.is_busy(); });
    }
    // Keys everything queued, to the last letter gap.
    void key_all() {
        std::vector<float> buffer(512);
        while (busy()) {
            keyer.with_lock([&](Keyer& k) { k.render(buffer, 1); });
        }
    }
    // Keys until the first queued character has started.
    void key_a_little() {
        std::vector<float> buffer(16);
        keyer.with_lock([&](Keyer& k) { k.render(buffer, 1); });
    }
};

struct SettingsCase {
    const char* name;
    std::string datagram;
    void (*expect)(Settings&);  // the start settings changed as the request should change them
    bool changed;
};

class SettingsRequests : public Applier, public ::testing::WithParamInterface<SettingsCase> {};

TEST_P(SettingsRequests, ChangeTheSettingsWithinClatterboxsRanges) {
    const SettingsCase& c = GetParam();
    settings.volume = 0.25f;  // away from the start, for the reset
    Settings expected = settings;
    c.expect(expected);
    RequestApplier requests(keyer, start, notes, replies, false);
    const RequestOutcome outcome = requests.apply(c.datagram, settings, LOGGER);
    EXPECT_EQ(settings, expected);
    EXPECT_EQ(outcome.settings_changed, c.changed);
    EXPECT_FALSE(outcome.exit);
    EXPECT_EQ(waiting(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SettingsRequests,
    ::testing::Values(
        SettingsCase{"Speed", ESC + "225",
                     [](Settings& s) {
                         s.wpm = 25;
                         s.effective_wpm = 25;
                     },
                     true},
        // Below the window's slider: its lowest speed; the overall speed follows it down.
        SettingsCase{"SpeedBelowRange", ESC + "24",
                     [](Settings& s) {
                         s.wpm = 5;
                         s.effective_wpm = 5;
                     },
                     true},
        SettingsCase{"SpeedAboveRange", ESC + "260", [](Settings& s) { s.wpm = 50; }, true},
        SettingsCase{"Tone", ESC + "3805", [](Settings& s) { s.tone_hz = 810; }, true},
        SettingsCase{"ToneZeroTurnsTheSoundOff", ESC + "30", [](Settings& s) { s.sound = false; },
                     true},
        SettingsCase{"ToneAboveRange", ESC + "34000", [](Settings& s) { s.tone_hz = 1200; }, true},
        SettingsCase{"Volume", ESC + "g70", [](Settings& s) { s.volume = 0.7f; }, true},
        SettingsCase{"ResetGoesBackToTheStart", ESC + "0", [](Settings& s) { s.volume = 0.5f; },
                     true},
        SettingsCase{"OutOfRangeIsIgnored", ESC + "261", [](Settings&) {}, false},
        SettingsCase{"MalformedIsIgnored", ESC + "2fast", [](Settings&) {}, false},
        SettingsCase{"Weighting", ESC + "720", [](Settings&) {}, false},
        SettingsCase{"Hardware", ESC + "a1", [](Settings&) {}, false}),
    [](const ::testing::TestParamInfo<SettingsCase>& info) { return info.param.name; });

TEST_F(Applier, TextIsPreparedAndQueuedWithWhatWasLeftOut) {
    RequestApplier requests(keyer, start, notes, replies, false);
    const RequestOutcome outcome = requests.apply("cq# de\xff ab", settings, LOGGER);
    EXPECT_EQ(outcome.no_code, 2u);
    EXPECT_EQ(outcome.not_queued, 0u);
    EXPECT_FALSE(outcome.settings_changed);
    EXPECT_EQ(waiting(), std::string("CQ DE AB").size());
    EXPECT_EQ(err.str(), "") << "left-out characters are the caller's to report";
}

// What the Keyer keys of a logger's datagrams, frame by frame: each text at the speed and
// weighting in force when it came (a request between two texts moves only the second), cwdaemon's
// signs in the text, the tune. The caller hands the settings over after each request that changed
// them, as both programs do; `controls_wpm` is the window's speed slider moved before the step.
struct KeyedStep {
    std::string datagram;
    float controls_wpm = 0;
};

// A stretch of the expected sending: `items` at one speed and weighting.
struct KeyedAs {
    std::u32string items;
    float wpm;
    int weighting = 0;
};

struct KeyedCase {
    const char* name;
    std::vector<KeyedStep> steps;
    std::vector<KeyedAs> expected;
    friend void PrintTo(const KeyedCase& c, std::ostream* out) { *out << c.name; }
};

class KeyedFrames : public Applier, public ::testing::WithParamInterface<KeyedCase> {
  protected:
    // The key's runs in frames, from the first mark to the last: down, up, down, ...
    std::vector<std::uint64_t> key_runs() {
        std::vector<std::uint64_t> runs;
        bool down = false;
        float frame[1];
        for (std::uint64_t n = 0; busy() && n < 100 * RATE; ++n) {
            const bool now = keyer.with_lock([&](Keyer& k) {
                k.render(frame, 1);
                return k.current() && k.current()->key_down;
            });
            if (runs.empty() && !now) {
                continue;
            }
            if (runs.empty() || now != down) {
                runs.push_back(0);
                down = now;
            }
            ++runs.back();
        }
        if (!runs.empty() && !down) {
            runs.pop_back();  // the last letter gap
        }
        return runs;
    }
    static std::vector<std::uint64_t> expected_runs(const std::vector<KeyedAs>& stretches) {
        std::vector<std::uint64_t> runs;
        bool down = false;
        for (const KeyedAs& as : stretches) {
            for (const char32_t item : as.items) {
                for (const Element& e :
                     build_elements(item, timing_for(as.wpm, as.wpm), RATE, as.weighting)) {
                    if (runs.empty() && !e.key_down) {
                        continue;
                    }
                    if (runs.empty() || e.key_down != down) {
                        runs.push_back(0);
                        down = e.key_down;
                    }
                    runs.back() += e.samples;
                }
            }
        }
        if (!runs.empty() && !down) {
            runs.pop_back();
        }
        return runs;
    }
};

TEST_P(KeyedFrames, EachTextAtTheSettingsItCameWith) {
    const KeyedCase& c = GetParam();
    RequestApplier requests(keyer, start, notes, replies, false);
    auto hand_over = [&] {
        const KeyerParams params = requests.keyer_params_for(settings);
        keyer.with_lock([&](Keyer& k) { k.set_params(params); });
    };
    hand_over();
    for (const KeyedStep& step : c.steps) {
        if (step.controls_wpm > 0) {
            settings.wpm = step.controls_wpm;
            settings.effective_wpm = step.controls_wpm;
            hand_over();
        }
        if (requests.apply(step.datagram, settings, LOGGER).settings_changed) {
            hand_over();
        }
    }
    EXPECT_EQ(key_runs(), expected_runs(c.expected));
    EXPECT_EQ(err.str(), "") << "nothing to note";
}

const char32_t AR = *make_prosign("AR");

INSTANTIATE_TEST_SUITE_P(
    Table, KeyedFrames,
    ::testing::Values(
        KeyedCase{"SpeedRequestBetweenTwoTexts",
                  {{"ee"}, {ESC + "220"}, {"tt"}},
                  {{U"EE", 30}, {U"TT", 20}}},
        KeyedCase{"SpeedRequestsAreClampedToTheKeyersRange",
                  {{ESC + "260"}, {"e"}, {ESC + "24"}, {"e"}},
                  {{U"E", 50}, {U"E", 5}}},
        // cwdaemon's steps of 2 wpm inside a text, each where it stands.
        KeyedCase{"StepsInsideTheText", {{"e++t--e"}}, {{U"E", 30}, {U"T", 34}, {U"E", 30}}},
        // A step the text does not take back holds for the texts after it.
        KeyedCase{"StepsCarryToTheNextText",
                  {{"+e"}, {"t"}, {ESC + "225"}, {"e"}},
                  {{U"ET", 32}, {U"E", 25}}},
        KeyedCase{"StepsStopAtTheKeyersRange",
                  {{ESC + "249"}, {"++e"}, {ESC + "26"}, {"---e"}},
                  {{U"E", 50}, {U"E", 5}}},
        // The window's slider moved: the next text is at its speed, the steps before forgotten.
        KeyedCase{"TheControlsResetTheNetworkSpeed", {{"++e"}, {"t", 25}}, {{U"ET", 25}}},
        // Text without steps goes at the speed in force, also one a speed item could only round
        // (clatterbox-send --wpm 22.5).
        KeyedCase{"PlainTextAtAFractionalSpeed", {{"e", 22.5f}, {"t"}}, {{U"ET", 22.5f}}},
        KeyedCase{
            "HalfSpaceAndProsign", {{"e~e*"}}, {{std::u32string{U'E', HALF_SPACE, U'E', AR}, 30}}},
        KeyedCase{"WeightingBetweenTwoTexts",
                  {{"ee"}, {ESC + "740"}, {"tt"}, {ESC + "7-30"}, {"ee"}},
                  {{U"EE", 30}, {U"TT", 30, 40}, {U"EE", 30, -30}}},
        // A tone request keeps the weighting; reset brings back the start's speed and weighting.
        KeyedCase{"ResetRestoresSpeedAndWeighting",
                  {{ESC + "220"}, {ESC + "725"}, {ESC + "3700"}, {"e"}, {ESC + "0"}, {"e"}},
                  {{U"E", 20, 25}, {U"E", 30}}},
        KeyedCase{"TuneWhereItStands",
                  {{"e"}, {ESC + "c1"}, {"e"}},
                  {{std::u32string{U'E', tune_item(1), U'E'}, 30}}},
        KeyedCase{"TuneOfNoSecondsKeysNothing", {{"e"}, {ESC + "c0"}, {"e"}}, {{U"EE", 30}}},
        KeyedCase{"TuneAtTheWeightingInForce",
                  {{ESC + "7-20"}, {ESC + "c2"}, {"t"}},
                  {{std::u32string{tune_item(2), U'T'}, 30, -20}}}),
    [](const ::testing::TestParamInfo<KeyedCase>& info) { return info.param.name; });

TEST_F(Applier, TextBeyondTheQueuesRoomIsCountedAsNotQueued) {
    RequestApplier requests(keyer, start, notes, replies, false);
    const std::string full(200, 'e');
    std::size_t not_queued = 0;
    for (std::size_t sent = 0; sent < QUEUE_LIMIT + 400; sent += full.size()) {
        not_queued += requests.apply(full, settings, LOGGER).not_queued;
    }
    EXPECT_EQ(waiting(), QUEUE_LIMIT);
    EXPECT_GT(not_queued, 0u);
}

struct ExitCase {
    bool honour;
    const char* note;
};

TEST_F(Applier, ExitEndsOnlyWhereItIsHonoured) {
    for (const ExitCase c :
         {ExitCase{true, ""}, ExitCase{false,
                                       "clatterbox: the exit request (<ESC>5) is ignored: "
                                       "the window is closed by its user\n"}}) {
        std::ostringstream out;
        ListenNotes own{out, "clatterbox"};
        RequestApplier requests(keyer, start, own, replies, c.honour);
        EXPECT_EQ(requests.apply(ESC + "5", settings, LOGGER).exit, c.honour);
        EXPECT_EQ(requests.apply(ESC + "5", settings, LOGGER).exit, c.honour);
        EXPECT_EQ(out.str(), c.note) << "noted once";
    }
}

TEST_F(Applier, AbortEmptiesTheQueue) {
    RequestApplier requests(keyer, start, notes, replies, false);
    requests.apply("paris paris", settings, LOGGER);
    key_a_little();
    requests.apply(ESC + "4", settings, LOGGER);
    EXPECT_EQ(waiting(), 0u);
    EXPECT_FALSE(busy());
    EXPECT_TRUE(replies.take_due().empty()) << "no reply was asked for";
}

// The replies as a logger gets them while the Keyer is keyed by hand and others share its queue.
// Each step is a datagram, typing or Backspace in the window, Escape, Pause, or keying; the
// listening side looks for due replies after each step and every 2 ms of keying, as the sender's
// loop and the window's receiving thread do, unless the step is marked quiet. Every reply is
// recorded with the tape at that moment: what had been keyed when it came.
struct Step {
    enum class Do { datagram, type, backspace, escape, pause, key_until };
    Do what;
    std::string text;   // the datagram, the typed text, or the tape to key until
    std::size_t n = 0;  // Backspace presses
    bool look = true;
    net::Peer from = LOGGER;  // the datagram's sender
};

Step datagram(std::string bytes, const net::Peer& from = LOGGER) {
    Step step{Step::Do::datagram, std::move(bytes)};
    step.from = from;
    return step;
}
Step typed(std::string text) {
    return {Step::Do::type, std::move(text)};
}
Step backspace(std::size_t n) {
    return {Step::Do::backspace, "", n};
}
Step escape() {
    return {Step::Do::escape, ""};
}
Step pause() {
    return {Step::Do::pause, ""};
}
Step key_until(std::string tape) {
    return {Step::Do::key_until, std::move(tape)};
}
// Before the listening side has looked again.
Step quietly(Step step) {
    step.look = false;
    return step;
}

struct Reply {
    std::string bytes;
    std::string tape;  // when it came
    net::Peer to = LOGGER;
    friend bool operator==(const Reply&, const Reply&) = default;
    friend std::ostream& operator<<(std::ostream& out, const Reply& r) {
        return out << "{\"" << r.bytes.substr(0, r.bytes.size() - 2) << "\" after \"" << r.tape
                   << "\" to " << r.to.text() << "}";
    }
};

struct ReplyCase {
    const char* name;
    std::vector<Step> steps;  // then everything left is keyed, looking every 2 ms
    std::vector<Reply> expected;
    friend void PrintTo(const ReplyCase& c, std::ostream* out) { *out << c.name; }
};

class RepliesAsKeyed : public Applier, public ::testing::WithParamInterface<ReplyCase> {
  protected:
    std::string tape() {
        const KeyerView v = keyer.with_lock([](Keyer& k) { return k.view(0); });
        return std::string(v.tape_tail.begin(), v.tape_tail.end());
    }
    void look() {
        for (DueReply& reply : replies.take_due()) {
            got.push_back({std::move(reply.bytes), tape(), reply.to});
        }
    }
    // Keys 2 ms at a time until `done`, looking after each stretch when `watch`.
    template <class Done>
    void key(Done&& done, bool watch) {
        std::vector<float> buffer(16);
        for (int i = 0; i < 100000 && !done(); ++i) {
            keyer.with_lock([&](Keyer& k) { k.render(buffer, 1); });
            if (watch) {
                look();
            }
        }
        ASSERT_TRUE(done()) << "the Keyer stopped at \"" << tape() << "\"";
    }
    void run(RequestApplier& requests, const Step& step) {
        switch (step.what) {
            case Step::Do::datagram:
                requests.apply(step.text, settings, step.from);
                break;
            case Step::Do::type:
                // As the window queues typed text: after the last character, in one hold.
                keyer.with_lock(
                    [&](Keyer& k) { k.enqueue(prepare_text(step.text, k.last_char()).chars); });
                break;
            case Step::Do::backspace:
                keyer.with_lock([&](Keyer& k) { k.take_back(step.n); });
                break;
            case Step::Do::escape:
                keyer.with_lock([](Keyer& k) { k.stop(); });
                break;
            case Step::Do::pause:
                keyer.with_lock([](Keyer& k) { k.toggle_pause(); });
                break;
            case Step::Do::key_until:
                key([&] { return tape() == step.text; }, step.look);
                break;
        }
        if (step.look) {
            look();
        }
    }
    std::vector<Reply> got;
};

TEST_P(RepliesAsKeyed, ComeOnceTheirMessageIsKeyedOrBreakWhenItIsCutOff) {
    const ReplyCase& c = GetParam();
    RequestApplier requests(keyer, start, notes, replies, false);
    for (const Step& step : c.steps) {
        run(requests, step);
    }
    keyer.with_lock([](Keyer& k) {
        if (k.paused()) {
            k.toggle_pause();
        }
    });
    key([&] { return !busy(); }, true);
    look();
    EXPECT_EQ(got, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RepliesAsKeyed,
    ::testing::Values(
        ReplyCase{"CaretAfterItsOwnMessage", {datagram("tt^")}, {{"tt\r\n", "TT"}}},
        // The reply request answers after the next message, a caret after its own.
        ReplyCase{"RequestThenMessages",
                  {datagram(ESC + "hfirst"), datagram("ab"), datagram("cd^")},
                  {{"hfirst\r\n", "AB"}, {"cd\r\n", "ABCD"}}},
        // Typed text before the message holds its reply back, typed text after it does not.
        ReplyCase{"TypedTextBeforeAndAfter",
                  {typed("ab"), datagram("cq^"), typed("de")},
                  {{"cq\r\n", "ABCQ"}}},
        // Nor another logger's text behind it.
        ReplyCase{"OtherDatagramsBehind",
                  {datagram("ee^"), datagram("tt"), datagram("ii^")},
                  {{"ee\r\n", "EE"}, {"ii\r\n", "EETTII"}}},
        // Backspace at the end of the queue takes back the text typed behind it: the message is
        // whole.
        ReplyCase{"BackspaceTakesTheTypedText",
                  {datagram("ee^"), typed("tt"), backspace(2)},
                  {{"ee\r\n", "EE"}}},
        // Backspace into the message: answered once what is left of it has been keyed.
        ReplyCase{
            "BackspaceIntoTheMessage", {datagram("eeeee^"), backspace(2)}, {{"eeeee\r\n", "EEE"}}},
        // All of it taken back: answered at once; text typed afterwards does not hold it.
        ReplyCase{"BackspaceTakesAllOfItThenTyping",
                  {datagram("eeeee^"), quietly(backspace(5)), typed("tt")},
                  {{"eeeee\r\n", ""}}},
        // A message without a Morse code is answered once what came before it has been keyed.
        ReplyCase{"MessageWithoutACode", {typed("ab"), datagram("##^")}, {{"##\r\n", "AB"}}},
        // Paused before anything started: "break" at once all the same.
        ReplyCase{"AbortWithNothingKeying",
                  {pause(), datagram("cq^"), datagram(ESC + "4")},
                  {{"break\r\n", ""}}},
        // The character being keyed is cut off and stands on the tape.
        ReplyCase{"AbortMidMessage",
                  {datagram("paris^"), key_until("PA"), datagram(ESC + "4")},
                  {{"break\r\n", "PAR"}}},
        // "break" goes before the next message starts keying.
        ReplyCase{"AbortThenANewMessageAtOnce",
                  {datagram("paris^"), key_until("P"), datagram(ESC + "4"), datagram("ee^")},
                  {{"break\r\n", "PA"}, {"ee\r\n", "PAEE"}}},
        // One "break" for all that one stop cuts off.
        ReplyCase{
            "EscapeCutsTwoMessages",
            {datagram("cq^"), datagram(ESC + "hsecond"), datagram("de"), key_until("C"), escape()},
            {{"break\r\n", "CQ"}}},
        // Keyed to its end just before Escape cut off what was typed behind it, and not yet
        // answered: its own reply, not "break".
        ReplyCase{"KeyedJustBeforeEscape",
                  {datagram("e^"), typed("ttt"), quietly(key_until("ET")), escape()},
                  {{"e\r\n", "ETT"}}},
        // Two stops before the listening side looks: a "break" for each.
        ReplyCase{"TwoStopsUnseen",
                  {datagram("a^"), quietly(escape()), quietly(datagram("n^")),
                   quietly(datagram(ESC + "4"))},
                  {{"break\r\n", ""}, {"break\r\n", ""}}},
        // Escape with no reply waiting answers nothing, and a later message has its own.
        ReplyCase{"EscapeWithoutAReplyWaiting",
                  {datagram("tt"), escape(), datagram("e^")},
                  {{"e\r\n", "E"}}},
        // Two loggers on one socket: each reply to its own asker, whoever sent last.
        ReplyCase{"EachCaretReplyToItsAsker",
                  {datagram("ee^"), datagram("tt^", OTHER), datagram("i")},
                  {{"ee\r\n", "EE"}, {"tt\r\n", "EETT", OTHER}}},
        // The armed reply waits for its own asker's next text, past the other's.
        ReplyCase{"ArmedReplyForItsAskersNextText",
                  {datagram(ESC + "hfirst"), datagram(ESC + "hsecond", OTHER), datagram("ee"),
                   datagram("tt", OTHER)},
                  {{"hfirst\r\n", "EE"}, {"hsecond\r\n", "EETT", OTHER}}},
        ReplyCase{"ArmedReplyNotTakenByAnotherAsker",
                  {datagram(ESC + "hmine"), datagram("ee", OTHER), datagram("tt")},
                  {{"hmine\r\n", "EETT"}}},
        // One stop cutting off both loggers' messages: a "break" to each, once.
        ReplyCase{
            "AbortBreaksToEachAsker",
            {datagram("cq^"), datagram("de^", OTHER), datagram("ab^"), datagram(ESC + "hk", OTHER),
             datagram("k", OTHER), key_until("C"), datagram(ESC + "4", OTHER)},
            {{"break\r\n", "CQ"}, {"break\r\n", "CQ", OTHER}}},
        // Only those whose message it cut off.
        ReplyCase{"BreakOnlyToTheCutOff",
                  {datagram("ee^", OTHER), key_until("EE"), datagram("paris^"), key_until("EEP"),
                   escape()},
                  {{"ee\r\n", "EE", OTHER}, {"break\r\n", "EEPA"}}}),
    [](const ::testing::TestParamInfo<ReplyCase>& info) { return info.param.name; });

// A client that asks for more replies than are kept, without reading them, loses the oldest.
TEST_F(Applier, TheNewestRepliesAreKept) {
    RequestApplier requests(keyer, start, notes, replies, false);
    requests.apply(ESC + "hfirst", settings, LOGGER);
    for (std::size_t i = 0; i < MARK_LIMIT; ++i) {
        requests.apply("e^", settings, LOGGER);
    }
    key_all();
    const std::vector<DueReply> due = replies.take_due();
    EXPECT_EQ(due.size(), MARK_LIMIT);
    EXPECT_EQ(std::count(due.begin(), due.end(), DueReply{LOGGER, "hfirst\r\n"}), 0);
    EXPECT_TRUE(replies.take_due().empty());
}

TEST_F(Applier, MalformedRequestsAreNotedAtMostOncePerSecond) {
    RequestApplier requests(keyer, start, notes, replies, false);
    for (int i = 0; i < 1000; ++i) {
        requests.apply(ESC + "2x", settings, LOGGER);
    }
    const std::string text = err.str();
    EXPECT_EQ(text.find("clatterbox: ignored a request: "), 0u) << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
}

}  // namespace
}  // namespace clatterbox
