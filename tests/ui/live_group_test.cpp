// Prosigns typed live: the letters after "<" wait for ">" (one prosign), a space, another sign,
// a paste or two seconds without a key (ordinary letters, the "<" left out); Backspace takes back
// the group's letters first; pasted text is prepared whole. Frames at a clock the test moves.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "keyer/signs.h"
#include "ui/harness.h"

namespace clatterbox {
namespace {

using namespace std::chrono_literals;
using testing::backspace_key;
using testing::enter_key;
using testing::escape_key;
using testing::FrameHarness;
using testing::pasted;
using testing::shown;
using testing::typed;

// One frame: its events, then what the queue holds, after `after` on the clock since the frame
// before.
struct Step {
    std::vector<InputEvent> events;
    std::string queued;
    std::chrono::milliseconds after = 100ms;
};

struct GroupCase {
    const char* name;
    std::vector<Step> steps;
    std::optional<std::string> notice;  // after the last step
};

class LiveGroupFrames : public ::testing::TestWithParam<GroupCase> {};

TEST_P(LiveGroupFrames, QueueWhatTheGroupBecomes) {
    const GroupCase& c = GetParam();
    FrameHarness h;
    h.app().keyer.with_lock([](Keyer& k) { k.toggle_pause(); });  // nothing leaves the queue
    std::size_t at = 0;
    for (const Step& step : c.steps) {
        h.advance(step.after);
        h.run_frame(step.events);
        EXPECT_EQ(shown(h.keyer_view().queued), step.queued) << "step " << at;
        ++at;
    }
    if (c.notice) {
        ASSERT_TRUE(h.app().notice);
        EXPECT_EQ(h.app().notice->text, *c.notice);
    } else {
        EXPECT_FALSE(h.app().notice) << h.app().notice->text;
    }
}

const std::string ONE_LEFT_OUT = "1 character has no Morse code and was left out";

INSTANTIATE_TEST_SUITE_P(
    Cases, LiveGroupFrames,
    ::testing::Values(
        // Key by key: nothing is queued until ">" makes the letters one prosign.
        GroupCase{"ClosedGroup",
                  {{{typed("e"), typed("<")}, "E"},
                   {{typed("a")}, "E"},
                   {{typed("r")}, "E"},
                   {{typed(">")}, "E<AR>"}},
                  std::nullopt},
        GroupCase{"OneTextEvent", {{{typed("<sk>k")}, "<SK>K"}}, std::nullopt},
        // A space (or Enter) ends the group: ordinary letters and the space, the "<" left out.
        GroupCase{"SpaceEnds", {{{typed("<ar")}, ""}, {{typed(" ")}, "AR "}}, ONE_LEFT_OUT},
        GroupCase{"EnterEnds", {{{typed("<ar"), enter_key()}, "AR "}}, ONE_LEFT_OUT},
        // Another sign ends it too, and is typed as itself.
        GroupCase{"SignEnds", {{{typed("<ar?")}, "AR?"}}, ONE_LEFT_OUT},
        // Two seconds without a key: the frame due then queues the letters.
        GroupCase{
            "Waited", {{{typed("<ar")}, ""}, {{}, "", 1999ms}, {{}, "AR", 1ms}}, ONE_LEFT_OUT},
        // Each key gives the group two more seconds.
        GroupCase{"EachKeyWaitsAnew",
                  {{{typed("<a")}, ""}, {{typed("r")}, "", 1500ms}, {{typed(">")}, "<AR>", 1500ms}},
                  std::nullopt},
        // Backspace takes back the group's letters, then its "<", then what was queued.
        GroupCase{"BackspaceInGroup",
                  {{{typed("e<ar")}, "E"},
                   {{backspace_key()}, "E"},
                   {{typed("s>")}, "E<AS>"},
                   {{typed("<k"), backspace_key(), backspace_key(), backspace_key()}, "E"}},
                  std::nullopt},
        // A closed group typed and taken back in the same frame goes whole.
        GroupCase{"BackspaceAfterGroup", {{{typed("e<ar>"), backspace_key()}, "E"}}, std::nullopt},
        // Escape drops the open group with everything else.
        GroupCase{"Escape", {{{typed("<a"), escape_key()}, ""}, {{typed("r")}, "R"}}, std::nullopt},
        // A seventh letter ends it: six letters are the most of a prosign.
        GroupCase{"SeventhLetter",
                  {{{typed("<abcdefg>")}, "ABCDEFG"}},
                  "2 characters have no Morse code and were left out"},
        // A paste ends the group first and is prepared whole: its "<AR>" is one prosign, its
        // unclosed "<" never pairs with a ">" typed after it.
        GroupCase{
            "PasteAfterGroup", {{{typed("<ar"), pasted("<sk> e")}, "AR<SK> E"}}, ONE_LEFT_OUT},
        GroupCase{"PasteUnclosed",
                  {{{pasted("<ar"), typed(">")}, "AR"}},
                  "2 characters have no Morse code and were left out"}),
    [](const ::testing::TestParamInfo<GroupCase>& info) { return std::string(info.param.name); });

// While a group is open the frame update asks for the frame in which it ends.
TEST(LiveGroupFrames, AskForTheFrameWhenTheGroupEnds) {
    FrameHarness h;
    h.app().keyer.with_lock([](Keyer& k) { k.toggle_pause(); });
    EXPECT_FALSE(h.run_frame({typed("e")}).next_frame_in);
    const FrameRequest open = h.run_frame({typed("<a")});
    ASSERT_TRUE(open.next_frame_in);
    EXPECT_EQ(*open.next_frame_in, 2000ms);
    h.advance(500ms);
    EXPECT_EQ(h.run_frame().next_frame_in, 1500ms);
    EXPECT_FALSE(h.run_frame({typed(">")}).next_frame_in);
}

}  // namespace
}  // namespace clatterbox
