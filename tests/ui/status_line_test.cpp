// The status line: the state word, the buffer text with its estimate, and the line as drawn.
#include "ui/status_line.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "keyer/exact_seconds.h"
#include "keyer/timing.h"
#include "ui/harness.h"
#include "ui/panel_checks.h"

namespace clatterbox {
namespace {

using namespace std::chrono_literals;
using testing::FrameHarness;

TEST(StateWord, FollowsPauseAndCurrent) {
    KeyerView idle;
    EXPECT_EQ(state_word(idle), "Ready - just start typing");
    KeyerView sending;
    sending.current = CurrentChar{U'K'};
    EXPECT_EQ(state_word(sending), "Sending");
    KeyerView finishing = sending;  // paused while the last character still finishes
    finishing.paused = true;
    EXPECT_EQ(state_word(finishing), "Paused");
    KeyerView held;  // paused with nothing queued and nothing being sent
    held.paused = true;
    EXPECT_EQ(state_word(held), "Paused");
}

Settings speeds(float wpm, bool farnsworth, float effective_wpm) {
    Settings s;
    s.wpm = wpm;
    s.farnsworth = farnsworth;
    s.effective_wpm = effective_wpm;
    return s;
}

SendCounts counts_of(std::u32string_view chars) {
    SendCounts counts;
    for (const char32_t ch : chars) {
        counts.add(ch);
    }
    return counts;
}

struct BufferCase {
    std::u32string queued;
    Settings settings;
    std::string text;
};

TEST(BufferText, CountsLettersAndEstimatesSeconds) {
    const BufferCase cases[] = {
        // empty queue: {n} 0 takes the plural
        {U"", speeds(20, false, 12), "Buffer: 0 characters waiting, about 0 s"},
        // one letter: singular; 0.36 s
        {U"I", speeds(20, false, 12), "Buffer: 1 character waiting, about 0 s"},
        // the space is not counted but its word gap is timed: 36 dots of 0.06 s
        {U"HI HI", speeds(20, false, 12), "Buffer: 4 characters waiting, about 2 s"},
        // PARIS and a space is 50 dots: 3 s
        {U"PARIS ", speeds(20, false, 12), "Buffer: 5 characters waiting, about 3 s"},
        // the same with Farnsworth spacing at 10 wpm overall: 6 s
        {U"PARIS ", speeds(20, true, 10), "Buffer: 5 characters waiting, about 6 s"},
        // an overall speed at or above the character speed changes nothing
        {U"PARIS ", speeds(20, true, 30), "Buffer: 5 characters waiting, about 3 s"},
        // the overall speed counts only with Farnsworth spacing on
        {U"PARIS ", speeds(20, false, 10), "Buffer: 5 characters waiting, about 3 s"},
        // E alone: 0.24 s
        {U"E", speeds(20, false, 12), "Buffer: 1 character waiting, about 0 s"},
    };
    for (const BufferCase& c : cases) {
        EXPECT_EQ(buffer_text(counts_of(c.queued), c.settings), c.text);
    }
}

TEST(BufferText, HalfSecondsGoToTheEvenNeighbour) {
    // At 9.6 wpm a dot is 0.125 s, so these sums are exact halves.
    struct Half {
        std::u32string queued;
        float seconds;
        const char* shown;
    };
    for (const Half& h : {Half{U"E", 0.5f, "0"}, Half{U"SE", 1.5f, "2"}, Half{U"SSE", 2.5f, "2"}}) {
        const SendCounts counts = counts_of(h.queued);
        ASSERT_EQ(waiting_seconds(counts, 9.6f, 9.6f), h.seconds);
        EXPECT_NE(buffer_text(counts, speeds(9.6f, false, 9.6f))
                      .find(std::string("about ") + h.shown + " s"),
                  std::string::npos)
            << h.seconds;
    }
}

TEST(BufferText, FullQueueWithinASecondOfTheExactSum) {
    // A full queue of mixed text, where a single-precision running sum falls whole hours short.
    std::u32string queued;
    for (std::size_t i = 0; i < QUEUE_LIMIT; ++i) {
        queued += U"CQ DE 73, ?0"[i % 12];
    }
    const SendCounts counts = counts_of(queued);
    for (const Settings& s : {speeds(20, false, 12), speeds(31, true, 7), speeds(5, false, 5)}) {
        const float overall = s.farnsworth ? std::min(s.effective_wpm, s.wpm) : s.wpm;
        const double exact = exact_seconds(queued, timing_for(s.wpm, overall));
        const std::string text = buffer_text(counts, s);
        unsigned long long n = 0;
        double shown = -1;
        ASSERT_EQ(
            std::sscanf(text.c_str(), "Buffer: %llu characters waiting, about %lf s", &n, &shown),
            2)
            << text;
        EXPECT_EQ(n, counts.letters);
        EXPECT_LE(std::fabs(shown - exact), 1.0) << text << ", exact " << exact;
    }
}

TEST(StatusLineFrame, ShowsStateBufferAndHelp) {
    FrameHarness h;
    h.run_frame();
    h.run_frame();
    EXPECT_TRUE(h.has_text("Ready - just start typing"));
    EXPECT_TRUE(h.has_text("Buffer: 0 characters waiting, about 0 s"));
    EXPECT_TRUE(h.has_text(KEY_HELP));

    h.run_frame({testing::typed("hi")});
    h.render_keyer_seconds(0.01);
    h.run_frame();
    EXPECT_TRUE(h.has_text("Sending"));
    EXPECT_TRUE(h.has_text("Buffer: 1 character waiting, about 0 s"));
}

TEST(StatusLineFrame, NoticeShownForFiveSeconds) {
    // Wide enough for the whole line: the notice stands last, where a narrow window cuts it.
    testing::HarnessOptions options;
    options.display_size = ImVec2(1800, 720);
    FrameHarness h(options);
    h.run_frame({testing::typed("a#b")});
    const Clock::time_point set_at = h.now;
    const std::string text = "1 character has no Morse code and was left out";
    h.run_frame({}, set_at + 4900ms);
    EXPECT_TRUE(h.has_text(text));
    EXPECT_TRUE(h.app().notice.has_value());

    h.run_frame({}, set_at + 5s);
    EXPECT_FALSE(h.has_text(text));
    EXPECT_FALSE(h.app().notice.has_value());
}

// The letters of a prosign being typed wait unqueued: the key help's place shows them until the
// group ends.
TEST(StatusLineFrame, ShowsTheProsignBeingTyped) {
    FrameHarness h;
    h.run_frame({testing::typed("<a")});
    h.run_frame({testing::typed("r")});
    EXPECT_TRUE(h.has_text("Prosign <AR: > sends it as one"));
    EXPECT_FALSE(h.has_text("Enter = word gap"));
    EXPECT_TRUE(h.has_text("Buffer: 0 characters waiting"));
    h.run_frame({testing::typed(">")});
    EXPECT_FALSE(h.has_text("Prosign"));
    EXPECT_TRUE(h.has_text("Enter = word gap"));
}

TEST(StatusLineFrame, NarrowWindowCutsTheLineWithoutWrapping) {
    testing::HarnessOptions options;
    options.display_size = ImVec2(300, 500);
    FrameHarness h(options);
    h.run_frame();
    h.run_frame();
    const auto line = h.find_text("Ready - just start typing");
    ASSERT_TRUE(line);
    // The rest of the line is cut at the window's edge, not carried onto a second line.
    EXPECT_FALSE(h.has_text("Enter = word gap"));
    EXPECT_LE(line->max.x, 300);
    const float panel_top = line->min.y;
    for (const auto& run : h.drawn_texts()) {
        EXPECT_FALSE(run.min.y > panel_top + 1 && run.text.find("Buffer") != std::string::npos)
            << run.text;
    }
}

}  // namespace
}  // namespace clatterbox
