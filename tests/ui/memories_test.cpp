// The memories: {MYCALL} replaced (or left out, with a notice, without a call), the buttons'
// labels, and F1 to F12 and the buttons queueing their texts in headless frames.
#include "ui/memories.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "keyer/signs.h"
#include "ui/harness.h"
#include "ui/panel_checks.h"

namespace clatterbox {
namespace {

using testing::FrameHarness;
using testing::memory_key;
using testing::shown;
using testing::typed;

TEST(ExpandMemory, MycallReplacedOrLeftOut) {
    struct Case {
        const char* text;
        std::optional<std::string> mycall;
        const char* expanded;
        bool missing;
    };
    for (const Case& c : {
             Case{"cq de {MYCALL} {MYCALL} k", "DL1ABC", "cq de DL1ABC DL1ABC k", false},
             Case{"{MYCALL}{MYCALL}", "G4X", "G4XG4X", false},
             Case{"cq de {MYCALL} k", std::nullopt, "cq de  k", true},
             Case{"no field", std::nullopt, "no field", false},
             // Only the field as written: other spellings are text like any other.
             Case{"{mycall} {MYCALL", "DL1ABC", "{mycall} {MYCALL", false},
             Case{"", "DL1ABC", "", false},
         }) {
        const ExpandedMemory got = expand_memory(c.text, c.mycall);
        EXPECT_EQ(got.text, c.expanded) << c.text;
        EXPECT_EQ(got.mycall_missing, c.missing) << c.text;
    }
}

TEST(MemoryLabel, KeyAndFirstWordInCapitals) {
    OnAirSettings on_air;
    on_air.mycall = "dl1abc";
    on_air.memories[0] = "cq cq de {MYCALL} k";
    on_air.memories[2] = "  {MYCALL} 5nn";
    on_air.memories[3] = "verylongfirstword here";
    on_air.memories[4] = "\u00e4\u00e4 ok";
    on_air.memories[11] = "tu <sk>";
    EXPECT_EQ(memory_label(on_air, 0), "F1 CQ");
    EXPECT_EQ(memory_label(on_air, 1), "F2");
    EXPECT_EQ(memory_label(on_air, 2), "F3 DL1ABC");
    EXPECT_EQ(memory_label(on_air, 3), "F4 VERYLONGFI...");
    EXPECT_EQ(memory_label(on_air, 4), "F5 \u00e4\u00e4");
    EXPECT_EQ(memory_label(on_air, 11), "F12 TU");
}

constexpr const char* MEMORIES_FILE = R"({"mycall": "DL1ABC", "memories": {
    "F1": "cq cq de {MYCALL} k", "F2": "tu 73 <sk>", "F12": "qrl?"}})";

struct Frames : FrameHarness {
    explicit Frames(const char* file) : FrameHarness({.settings_file = std::string(file)}) {
        app().keyer.with_lock([](Keyer& k) { k.toggle_pause(); });  // nothing leaves the queue
        run_frame();
        run_frame();  // the top panel settles on its contents
    }
    std::string queued() const { return shown(keyer_view().queued); }
};

// F1 to F12 queue their memory whole, after what was typed: {MYCALL} replaced, "<SK>" one
// prosign; a key without a memory queues nothing and says so.
TEST(MemoryKeys, QueueTheirTextsWhole) {
    Frames h(MEMORIES_FILE);
    h.run_frame({typed("e "), memory_key(1)});
    EXPECT_EQ(h.queued(), "E CQ CQ DE DL1ABC K");
    EXPECT_FALSE(h.app().notice);
    h.run_frame({memory_key(2), memory_key(12)});
    EXPECT_EQ(h.queued(), "E CQ CQ DE DL1ABC KTU 73 <SK>QRL?");
    h.run_frame({memory_key(5)});
    ASSERT_TRUE(h.app().notice);
    EXPECT_EQ(h.app().notice->text, "F5 has no memory: see \"memories\" in the settings file");
    EXPECT_EQ(h.queued(), "E CQ CQ DE DL1ABC KTU 73 <SK>QRL?");
    // An open prosign group ends first, as ordinary letters.
    h.run_frame({testing::escape_key()});
    h.run_frame({typed("<ar"), memory_key(12)});
    EXPECT_EQ(h.queued(), "ARQRL?");
}

TEST(MemoryKeys, WithoutACallTheFieldIsLeftOutAndSaid) {
    Frames h(R"({"memories": {"F3": "de {MYCALL} k"}})");
    h.run_frame({memory_key(3)});
    EXPECT_EQ(h.queued(), "DE K");
    ASSERT_TRUE(h.app().notice);
    EXPECT_EQ(h.app().notice->text, MYCALL_MISSING_NOTICE);
}

// The buttons' row: one button per memory, its text as hover; a click queues it as the key does.
// Without memories there is no such row.
TEST(MemoryButtons, ShownWhenSetAndClickedAsTheKey) {
    {
        Frames h(MEMORIES_FILE);
        for (const char* label : {"F1 CQ", "F2 TU", "F12 QRL?"}) {
            EXPECT_TRUE(h.has_text(label)) << label;
        }
        EXPECT_FALSE(h.has_text("F3"));
        ASSERT_TRUE(testing::click_exact(h, "F2 TU"));
        EXPECT_EQ(h.queued(), "TU 73 <SK>");
        // Hovered: its whole text.
        const auto button = testing::find_exact(h, "F1 CQ");
        ASSERT_TRUE(button);
        h.set_mouse(testing::centre_of(*button), false);
        h.run_frame();
        h.run_frame();
        EXPECT_TRUE(h.has_text("cq cq de DL1ABC k"));
    }
    Frames plain(R"({"wpm": 20})");
    EXPECT_FALSE(plain.has_text("F1"));
}

}  // namespace
}  // namespace clatterbox
