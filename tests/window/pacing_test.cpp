// The window's frame pacing, as scripts of what happens between frames with the frame due after
// each step: frames come on input, on a repaint request, on the frame's own timed request and
// while the picture still moves, never faster than the display refreshes (but for the key's
// change, at its instant), and stop when nothing asks for one; a picture equal to the last is not
// shown again unless the window was uncovered.
#include "window/pacing.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <variant>
#include <vector>

namespace clatterbox {
namespace {

using namespace std::chrono_literals;
using Clock = FramePacer::Clock;
using std::chrono::milliseconds;

const Clock::time_point T0 = Clock::time_point(1h);

// Pictures, as the fingerprints of their draw data.
constexpr std::uint64_t IDLE = 0x1D1E;
constexpr std::uint64_t LAMP_LIT = 0x1A3B;
constexpr std::uint64_t LEVER_HALF = 0x1E5E;

// A frame run at T0 + `at`, with the frame's own request for a timed frame, whether its picture
// is to be shown, and when the key it shows changes next.
struct Frame {
    milliseconds at;
    std::uint64_t picture;
    std::optional<milliseconds> next_frame_in;
    bool shown;
    std::optional<milliseconds> key_change_in = {};
};
struct Input {};
struct Repaint {};
struct Uncover {};
// A shown picture took this long to reach the screen (a busy machine).
struct PictureTook {
    milliseconds took;
};
// The next frame is due: at once (before any frame), at T0 + `at`, or not until an event comes.
struct DueAtOnce {};
struct DueAt {
    milliseconds at;
};
struct DueNever {};

using Step = std::variant<Frame, Input, Repaint, Uncover, PictureTook, DueAtOnce, DueAt, DueNever>;

struct Script {
    std::string name;
    milliseconds refresh;
    std::vector<Step> steps;
};

// The start of every window: the first picture at once, one more frame to see it settle.
std::vector<Step> settled(std::vector<Step> then) {
    std::vector<Step> steps = {DueAtOnce{}, Frame{0ms, IDLE, {}, true}, DueAt{10ms},
                               Frame{10ms, IDLE, {}, false}, DueNever{}};
    steps.insert(steps.end(), then.begin(), then.end());
    return steps;
}

const Script SCRIPTS[] = {
    {"FirstPictureAtOnceThenIdle", 10ms, settled({})},
    {"MovingPictureLooksAgainEachRefreshUntilTwoAgree",
     10ms,
     {Frame{0ms, IDLE, {}, true}, DueAt{10ms}, Frame{10ms, LEVER_HALF, {}, true}, DueAt{20ms},
      Frame{20ms, LAMP_LIT, {}, true}, DueAt{30ms}, Frame{30ms, LAMP_LIT, {}, false}, DueNever{}}},
    {"BackToAnEarlierPictureIsShown",  // the lamp going dark again
     10ms,
     settled({Repaint{}, DueAt{20ms}, Frame{20ms, LAMP_LIT, {}, true}, DueAt{30ms},
              Frame{30ms, IDLE, {}, true}, DueAt{40ms}, Frame{40ms, IDLE, {}, false}, DueNever{}})},
    {"InputAnsweredWithTwoFramesNotBeforeTheRefresh", 10ms,
     settled({Input{}, DueAt{20ms}, Frame{20ms, IDLE, {}, false}, DueAt{30ms},
              Frame{30ms, IDLE, {}, false}, DueNever{}})},
    {"InputLongAfterTheLastFrameIsDueAtOnce",  // due one refresh after the last: long past
     10ms, settled({Input{}, DueAt{20ms}, Frame{5000ms, IDLE, {}, false}, DueAt{5010ms}})},
    {"InputAgainRestartsTheFramesAfterIt", 10ms,
     settled({Input{}, Frame{20ms, IDLE, {}, false}, Input{}, DueAt{30ms},
              Frame{30ms, IDLE, {}, false}, DueAt{40ms}, Frame{40ms, IDLE, {}, false},
              DueNever{}})},
    {"RepaintRequestWithTheSamePictureShowsNothing", 10ms,
     settled({Repaint{}, DueAt{20ms}, Frame{20ms, IDLE, {}, false}, DueNever{}})},
    {"RepaintRequestsBetweenFramesMakeOneFrame", 10ms,
     settled(
         {Repaint{}, Repaint{}, Repaint{}, DueAt{20ms}, Frame{20ms, IDLE, {}, false}, DueNever{}})},
    {"SendingAsksEvery15Milliseconds", 10ms,
     settled({Repaint{}, Frame{20ms, IDLE, 15ms, false}, DueAt{35ms},
              Frame{35ms, IDLE, 15ms, false}, DueAt{50ms},
              // The last character sent: this frame asks for nothing, and nothing comes.
              Frame{50ms, IDLE, {}, false}, DueNever{}})},
    {"TimedRequestNotBeforeASlowDisplaysRefresh",
     25ms,
     {Frame{0ms, IDLE, {}, true}, DueAt{25ms}, Frame{25ms, IDLE, 15ms, false}, DueAt{50ms}}},
    {"ZeroDelayRequestIsTheNextRefresh",  // a lever swinging back after the last element
     10ms, settled({Repaint{}, Frame{20ms, IDLE, 0ms, false}, DueAt{30ms}})},
    {"RepaintBeforeTheTimedFrameComesSooner", 10ms,
     settled({Repaint{}, Frame{20ms, IDLE, 15ms, false}, DueAt{35ms}, Repaint{}, DueAt{30ms},
              Frame{30ms, IDLE, 15ms, false}, DueAt{45ms}})},
    {"EachFramesRequestReplacesTheLast", 10ms,
     settled({Repaint{}, Frame{20ms, IDLE, 500ms, false}, DueAt{520ms}, Input{},
              Frame{30ms, IDLE, 15ms, false}, Frame{40ms, IDLE, {}, false}, DueNever{}})},
    // Sending on a 60 Hz display: the pictures move (levers, lamp), the key changes now and then.
    {"KeyChangeAloneAsksAFrameThen",
     16ms,
     {Frame{0ms, IDLE, {}, true}, DueAt{16ms}, Frame{16ms, IDLE, {}, false, 45ms}, DueAt{61ms}}},
    {"FrameLessThanARefreshBeforeTheKeyWaitsForIt",
     16ms,
     // The moving picture's next look would come at 32 ms, 9 ms before the key's change, and
     // hold its frame back to 48 ms: it comes at 41 ms instead.
     {Frame{0ms, IDLE, {}, true}, DueAt{16ms}, Frame{16ms, LEVER_HALF, 15ms, true, 25ms},
      DueAt{41ms}, Frame{41ms, LAMP_LIT, 15ms, true, 60ms}, DueAt{57ms}}},
    {"TimedLookWaitsOnlyWhenWithinARefreshOfTheKey",
     16ms,
     {Frame{0ms, IDLE, {}, true}, DueAt{16ms}, Frame{16ms, IDLE, 15ms, false, 40ms}, DueAt{32ms},
      Frame{32ms, IDLE, 15ms, false, 25ms}, DueAt{57ms}}},
    {"KeyChangeWithinARefreshOfTheLastFrameIsNotHeldBack",
     16ms,  // a frame 3 ms before the change (input, a late timed look): the change at its instant
     {Frame{0ms, IDLE, {}, true}, DueAt{16ms}, Frame{16ms, LEVER_HALF, {}, true, 3ms}, DueAt{19ms},
      Frame{19ms, LAMP_LIT, {}, true}, DueAt{35ms}}},
    {"InputWithinARefreshOfTheKeyWaitsForIt",
     16ms,  // typed 9 ms before the change: answered by the change's frame
     {Frame{0ms, IDLE, {}, true}, DueAt{16ms}, Frame{16ms, IDLE, 15ms, false, 25ms}, DueAt{41ms},
      Input{}, DueAt{41ms}, Frame{41ms, LAMP_LIT, 15ms, true, 60ms}, DueAt{57ms}}},
    {"SlowPicturesWaitForTheKeyFromFurtherBefore",
     16ms,  // pictures taking 40 ms: a look 24 ms before the change would still be drawing then
     {Frame{0ms, IDLE, {}, true}, PictureTook{40ms}, PictureTook{40ms}, PictureTook{40ms},
      PictureTook{40ms}, DueAt{16ms}, Frame{16ms, LEVER_HALF, 15ms, true, 40ms}, DueAt{56ms}}},
    {"InputWellBeforeTheKeyIsAnsweredAtTheRefresh",
     16ms,
     {Frame{0ms, IDLE, {}, true}, DueAt{16ms}, Frame{16ms, IDLE, 15ms, false, 40ms}, Input{},
      DueAt{32ms}, Frame{32ms, IDLE, 15ms, false, 24ms}, DueAt{56ms}}},
    {"SamePictureShownOnceAfterTheWindowIsUncovered", 10ms,
     settled({Uncover{}, DueNever{}, Input{}, DueAt{20ms}, Frame{20ms, IDLE, {}, true}, DueAt{30ms},
              Frame{30ms, IDLE, {}, false}, DueNever{}})},
};

// Names the script in test output, instead of its bytes.
void PrintTo(const Script& script, std::ostream* out) {
    *out << script.name;
}

class Pacing : public ::testing::TestWithParam<Script> {};

TEST_P(Pacing, FramesComeWhenAskedAndShowOnlyNewPictures) {
    const Script& script = GetParam();
    FramePacer pacer(script.refresh);
    int index = 0;
    for (const Step& step : script.steps) {
        SCOPED_TRACE("step " + std::to_string(index++));
        if (const auto* frame = std::get_if<Frame>(&step)) {
            EXPECT_EQ(pacer.frame_built(T0 + frame->at, frame->picture, frame->next_frame_in,
                                        frame->key_change_in),
                      frame->shown);
        } else if (std::holds_alternative<Input>(step)) {
            pacer.input_came();
        } else if (std::holds_alternative<Repaint>(step)) {
            pacer.repaint_requested();
        } else if (std::holds_alternative<Uncover>(step)) {
            pacer.window_uncovered();
        } else if (const auto* took = std::get_if<PictureTook>(&step)) {
            pacer.picture_shown(took->took);
        } else if (std::holds_alternative<DueAtOnce>(step)) {
            EXPECT_EQ(pacer.due(), Clock::time_point::min());
        } else if (const auto* due = std::get_if<DueAt>(&step)) {
            EXPECT_EQ(pacer.due(), T0 + due->at) << "expected at " << due->at.count() << " ms";
        } else {
            EXPECT_EQ(pacer.due(), std::nullopt);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Scripts, Pacing, ::testing::ValuesIn(SCRIPTS),
                         [](const auto& info) { return info.param.name; });

TEST(WaitBefore, WholeMillisecondsRoundedUpNeverEarly) {
    const Clock::time_point now = T0;
    struct Case {
        std::optional<Clock::time_point> due;
        std::optional<milliseconds> wait;
    };
    const Case cases[] = {
        Case{std::nullopt, std::nullopt},     // nothing due: wait for an event
        Case{Clock::time_point::min(), 0ms},  // at once
        Case{now - 3ms, 0ms},                 // overdue
        Case{now, 0ms},                       //
        Case{now + 1ns, 1ms},                 // a wait ending short of it would spin
        Case{now + 15ms, 15ms},               //
        Case{now + 15200us, 16ms},            //
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(wait_before(cases[i].due, now), cases[i].wait) << "case " << i;
    }
}

// The key is shown as it is heard when the picture appears: a quarter of each shown picture's time
// to the screen, less a quarter of the delay so far; the refresh does not come into it.
TEST(ShownAhead, FollowsThePicturesTimeToTheScreenSmoothly) {
    FramePacer pacer(16ms);
    EXPECT_EQ(pacer.shown_ahead(), 0ms);  // no picture shown yet
    struct Shown {
        Clock::duration took, ahead;
    };
    for (const Shown& s : {
             Shown{8ms, 2ms},
             Shown{8ms, 3500us},
             Shown{8ms, 4625us},
             Shown{40ms, 13468750ns},  // one slow picture moves it a quarter of the way
             Shown{0ms, 10101563ns},
         }) {
        pacer.picture_shown(s.took);
        EXPECT_EQ(pacer.shown_ahead(), s.ahead);
    }
}

}  // namespace
}  // namespace clatterbox
