// The requests of a logger as the sender and the window both carry them out: what each does to
// the settings and the queue, what it reports, and when the replies are due. The Keyer is driven
// by hand, so "keyed" is exact.
#include "listen/listen_requests.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "keyer/morse.h"
#include "keyer/notice.h"

namespace clatterbox {
namespace {

const std::string ESC(1, '\x1b');
constexpr std::uint32_t RATE = 8000;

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
    RequestApplier requests(keyer, start, notes, false);
    const RequestOutcome outcome = requests.apply(c.datagram, settings);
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
    RequestApplier requests(keyer, start, notes, false);
    const RequestOutcome outcome = requests.apply("cq~ de\xff ab", settings);
    EXPECT_EQ(outcome.no_code, 2u);
    EXPECT_EQ(outcome.not_queued, 0u);
    EXPECT_FALSE(outcome.settings_changed);
    EXPECT_EQ(waiting(), std::string("CQ DE AB").size());
    EXPECT_EQ(err.str(), "") << "left-out characters are the caller's to report";
}

TEST_F(Applier, TextBeyondTheQueuesRoomIsCountedAsNotQueued) {
    RequestApplier requests(keyer, start, notes, false);
    const std::string full(200, 'e');
    std::size_t not_queued = 0;
    for (std::size_t sent = 0; sent < QUEUE_LIMIT + 400; sent += full.size()) {
        not_queued += requests.apply(full, settings).not_queued;
    }
    EXPECT_EQ(waiting(), QUEUE_LIMIT);
    EXPECT_GT(not_queued, 0u);
}

TEST_F(Applier, AbortEmptiesTheQueueAndAnswersTheWaitingRepliesWithBreak) {
    RequestApplier requests(keyer, start, notes, false);
    requests.apply("paris^", settings);
    requests.apply(ESC + "hsecond", settings);
    requests.apply("paris", settings);
    key_a_little();
    requests.apply(ESC + "4", settings);
    EXPECT_EQ(waiting(), 0u);
    // One "break" for the two messages cut off, at once, and nothing after it.
    EXPECT_EQ(requests.due_replies(), std::vector<std::string>{"break\r\n"});
    EXPECT_FALSE(requests.replies_waiting());
    key_all();
    EXPECT_TRUE(requests.due_replies().empty());
    // An abort with no reply waiting answers nothing.
    requests.apply("paris", settings);
    requests.apply(ESC + "4", settings);
    EXPECT_TRUE(requests.due_replies().empty());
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
        RequestApplier requests(keyer, start, own, c.honour);
        EXPECT_EQ(requests.apply(ESC + "5", settings).exit, c.honour);
        EXPECT_EQ(requests.apply(ESC + "5", settings).exit, c.honour);
        EXPECT_EQ(out.str(), c.note) << "noted once";
    }
}

TEST_F(Applier, RepliesAreDueOnlyWhenTheirMessageHasBeenKeyed) {
    RequestApplier requests(keyer, start, notes, false);
    requests.apply(ESC + "hfirst", settings);
    requests.apply("ab", settings);
    requests.apply("cd^", settings);
    EXPECT_TRUE(requests.due_replies().empty());
    key_a_little();
    EXPECT_TRUE(requests.due_replies().empty()) << "not while the message is keyed";
    key_all();
    EXPECT_EQ(requests.due_replies(), (std::vector<std::string>{"hfirst\r\n", "cd\r\n"}));
    EXPECT_FALSE(requests.replies_waiting());
}

// The window's typing shares the queue: what is typed behind a message does not hold its reply
// back, what is taken back from it does not make it wait forever, and Escape drops it.
TEST_F(Applier, TypingBehindAMessageLeavesItsReplyToItsOwnEnd) {
    RequestApplier requests(keyer, start, notes, false);
    requests.apply("ee^", settings);
    const std::u32string typed = U"TTTTT";
    const std::size_t queued = keyer.with_lock([&](Keyer& k) { return k.enqueue(typed); });
    requests.others_queued(queued);
    std::vector<float> buffer(64);
    std::vector<std::string> due;
    // Key until the reply is due, then the typed text must still be waiting.
    while (due.empty() && busy()) {
        keyer.with_lock([&](Keyer& k) { k.render(buffer, 1); });
        due = requests.due_replies();
    }
    EXPECT_EQ(due, std::vector<std::string>{"ee\r\n"});
    EXPECT_GE(waiting(), 4u) << "the reply came only after the typed text";
}

TEST_F(Applier, TakeBackShortensTheMessageItsReplyWaitsFor) {
    RequestApplier requests(keyer, start, notes, false);
    requests.apply("eeeee^", settings);
    keyer.with_lock([](Keyer& k) { k.take_back(5); });
    requests.taken_back(5);
    EXPECT_EQ(requests.due_replies(), std::vector<std::string>{"eeeee\r\n"});
}

TEST_F(Applier, MalformedRequestsAreNotedAtMostOncePerSecond) {
    RequestApplier requests(keyer, start, notes, false);
    for (int i = 0; i < 1000; ++i) {
        requests.apply(ESC + "2x", settings);
    }
    const std::string text = err.str();
    EXPECT_EQ(text.find("clatterbox: ignored a request: "), 0u) << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
}

}  // namespace
}  // namespace clatterbox
