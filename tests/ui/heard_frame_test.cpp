// The window with a heard timeline: the lamp lights when the tone is heard, not when it is
// rendered, and the frame asks to be drawn again when the key heard next changes.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

#include "keyer/heard_time.h"
#include "ui/harness.h"
#include "ui/palette.h"
#include "ui/panel_checks.h"

namespace clatterbox {
namespace {

using testing::FrameHarness;
constexpr Rgb LAMP_RED{255, 72, 48};

TEST(HeardFrame, LampLightsWhenTheToneIsHeardAndAFrameIsAskedForThen) {
    FrameHarness h;
    // 0.1 s of output latency at the harness Keyer's 8000 frames per second.
    auto heard = std::make_shared<HeardTimeline>(SILENT_CLOCK_RATE, 0.1);
    h.app().heard = heard;
    // 100 ms of silence handed over now, then T typed and its first 40 ms handed over at the
    // same instant: the last of them is heard 100 ms from now, T's first frame 60 ms from now.
    std::vector<float> idle(800);
    h.app().keyer.with_lock([&](Keyer& k) { heard->render(k, idle, 1, h.now); });
    h.run_frame({testing::typed("t")});
    std::vector<float> buffer(320);
    h.app().keyer.with_lock([&](Keyer& k) { heard->render(k, buffer, 1, h.now); });
    const auto handed = h.now;
    ASSERT_TRUE(h.keyer_view().current->key_down);

    h.advance(std::chrono::milliseconds(15));
    const FrameRequest early = h.run_frame();
    EXPECT_EQ(testing::count_colour(h, LAMP_RED), 0) << "lit before the tone is heard";
    // The dash is heard 45 ms after this frame: a frame is asked for then.
    ASSERT_TRUE(early.key_change_in.has_value());
    EXPECT_GT(*early.key_change_in, std::chrono::milliseconds(44));
    EXPECT_LE(*early.key_change_in, std::chrono::milliseconds(45));

    h.advance(std::chrono::milliseconds(50));
    h.run_frame();
    EXPECT_GT(testing::count_colour(h, LAMP_RED), 0) << "dark while the tone is heard";

    // Once the DAH lever is in, nothing is drawn until a change is due: the end of the dash is
    // not rendered yet, so no frame is asked for at all (the sound side asks for one when it
    // renders it), and then one exactly when it is heard.
    FrameRequest still;
    for (int i = 0; i < 100; ++i) {
        h.advance(std::chrono::milliseconds(1));
        still = h.run_frame();
        if (still.next_frame_in != std::chrono::milliseconds(0)) {
            break;
        }
    }
    EXPECT_FALSE(still.next_frame_in);
    EXPECT_FALSE(still.key_change_in);
    // The next 200 ms at the pace: the dash (180 ms from frame 800) ends in frame 2240.
    std::vector<float> rest_of_dash(1600);
    h.app().keyer.with_lock([&](Keyer& k) {
        heard->render(k, rest_of_dash, 1, handed + std::chrono::milliseconds(200));
    });
    const FrameRequest known = h.run_frame();
    EXPECT_FALSE(known.next_frame_in);
    EXPECT_TRUE(known.key_change_in.has_value());
}

}  // namespace
}  // namespace clatterbox
