// The frame update: keyboard input into the Keyer, the notice and its expiry, the frame's copy and
// its tape reset, the settings commit, the panel frames and the next-frame request.
#include <gtest/gtest.h>
#include <imgui_internal.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "keyer/keyer_probe.h"
#include "ui/harness.h"
#include "ui/palette.h"
#include "ui/panel_checks.h"
#include "ui/tape.h"

namespace clatterbox {
namespace {

using namespace std::chrono_literals;
using testing::backspace_key;
using testing::enter_key;
using testing::escape_key;
using testing::FrameHarness;
using testing::pasted;
using testing::typed;

std::string ascii(const std::vector<char32_t>& chars) {
    std::string out;
    for (char32_t c : chars) {
        out += static_cast<char>(c);
    }
    return out;
}

struct KeyboardCase {
    const char* name;
    std::string queued_before;   // typed in an earlier frame
    double rendered_before = 0;  // seconds of sending before the frame under test
    std::vector<InputEvent> events;
    std::string queued;  // the queue after the frame
    std::optional<char32_t> current;
    std::string tape;
    std::optional<std::string> notice;
};

class KeyboardFrame : public ::testing::TestWithParam<KeyboardCase> {};

TEST_P(KeyboardFrame, QueuesWhatTheUserTyped) {
    const KeyboardCase& c = GetParam();
    FrameHarness h;
    if (!c.queued_before.empty()) {
        h.run_frame({typed(c.queued_before)});
        h.render_keyer_seconds(c.rendered_before);
    }
    h.run_frame(c.events);
    const KeyerView view = h.keyer_view();
    EXPECT_EQ(ascii(view.queued), c.queued);
    EXPECT_EQ(view.current ? std::optional<char32_t>(view.current->ch) : std::nullopt, c.current);
    EXPECT_EQ(ascii(view.tape_tail), c.tape);
    if (c.notice) {
        ASSERT_TRUE(h.app().notice.has_value());
        EXPECT_EQ(h.app().notice->text, *c.notice);
        EXPECT_EQ(h.app().notice->at, h.now);
    } else {
        EXPECT_FALSE(h.app().notice.has_value());
    }
}

// At 20 wpm a dot is 60 ms: after 0.5 s of "ET" the E (4 units) is on the tape and T is keyed.
INSTANTIATE_TEST_SUITE_P(
    Cases, KeyboardFrame,
    ::testing::Values(
        // Backspace takes back the last letter typed in the same frame.
        KeyboardCase{"HelloBackspace",
                     "",
                     0,
                     {typed("h"), typed("e"), typed("l"), typed("l"), typed("o"), backspace_key()},
                     "HELL",
                     std::nullopt,
                     "",
                     std::nullopt},
        // Backspace with nothing typed or queued leaves the key and the tape alone.
        KeyboardCase{
            "BackspaceOnEmptyQueue", "et", 0.5, {backspace_key()}, "", U'T', "E", std::nullopt},
        // Backspace with nothing typed takes back the last queued character.
        KeyboardCase{"BackspaceTakesBackQueued",
                     "ab",
                     0,
                     {backspace_key()},
                     "A",
                     std::nullopt,
                     "",
                     std::nullopt},
        // Enter as the first key ever is a word gap at the start: nothing.
        KeyboardCase{"EnterFirst", "", 0, {enter_key()}, "", std::nullopt, "", std::nullopt},
        // Enter between letters is one space.
        KeyboardCase{"EnterIsSpace",
                     "",
                     0,
                     {typed("a"), enter_key(), enter_key(), typed("b")},
                     "A B",
                     std::nullopt,
                     "",
                     std::nullopt},
        // Escape wins over text typed in the same frame; the cut character goes to the tape.
        KeyboardCase{"EscapeWithTypedText",
                     "et",
                     0.5,
                     {typed("abc"), escape_key()},
                     "",
                     std::nullopt,
                     "ET",
                     std::nullopt},
        KeyboardCase{"PasteWithOneUnknown",
                     "",
                     0,
                     {pasted("a#b")},
                     "AB",
                     std::nullopt,
                     "",
                     "1 character has no Morse code and was left out"},
        KeyboardCase{"ThreeTildes",
                     "",
                     0,
                     {typed("~"), typed("~"), typed("~")},
                     "",
                     std::nullopt,
                     "",
                     "3 characters have no Morse code and were left out"},
        // A two-byte letter goes as a whole: no stray byte becomes a left-out character.
        KeyboardCase{"BackspaceRemovesWholeScalar",
                     "",
                     0,
                     {typed("ab"), typed("\xC3\xA9"), backspace_key()},
                     "AB",
                     std::nullopt,
                     "",
                     std::nullopt},
        // Typed and pasted text keep their order with the key presses between them.
        KeyboardCase{"OrderOfEvents",
                     "",
                     0,
                     {typed("a"), pasted("bc"), backspace_key(), typed("d")},
                     "ABD",
                     std::nullopt,
                     "",
                     std::nullopt}),
    [](const ::testing::TestParamInfo<KeyboardCase>& info) { return info.param.name; });

// The frame update drops a notice once it is no longer fresh.
TEST(NoticeFresh, WholeSecondsBelowFive) {
    const Clock::time_point t{1h};
    struct Fresh {
        Clock::duration after;
        bool fresh;
    };
    for (const Fresh& f : {
             Fresh{0s, true}, Fresh{4900ms, true}, Fresh{5s - 1ns, true},  // still 4 whole seconds
             Fresh{5s, false}, Fresh{60s, false},
             Fresh{-3s, true},  // set after the frame's instant: counts as just set
         }) {
        EXPECT_EQ(notice_fresh(t, t + f.after), f.fresh)
            << std::chrono::duration<double>(f.after).count();
    }
}

TEST(NoticeFrame, KeptUntilAnotherFrameLeavesCharactersOut) {
    FrameHarness h;
    h.run_frame({typed("~")});
    const auto first = h.now;
    ASSERT_TRUE(h.app().notice);

    // Nothing left out, and Backspace alone on a queue: the notice and its instant stay.
    h.advance(1s);
    h.run_frame({typed("ab")});
    h.run_frame({backspace_key()});
    ASSERT_TRUE(h.app().notice);
    EXPECT_EQ(h.app().notice->text, "1 character has no Morse code and was left out");
    EXPECT_EQ(h.app().notice->at, first);

    // Escape never touches it either, even with unknown characters typed in the same frame.
    h.run_frame({typed("~~"), escape_key()});
    EXPECT_EQ(h.app().notice->at, first);

    h.advance(1s);
    h.run_frame({typed("\xE2\x82\xAC~")});
    EXPECT_EQ(h.app().notice->text, "2 characters have no Morse code and were left out");
    EXPECT_EQ(h.app().notice->at, h.now);
}

// What waits is bounded: a paste past the bound queues what fits and tells how much did not, also
// together with characters that had no code; a queue of the bound's length is a full buffer for
// every later frame until sending makes room.
TEST(NoticeFrame, FullBufferTellsHowManyWereNotQueued) {
    testing::HarnessOptions wide;  // wide enough for the whole status line
    wide.display_size = ImVec2(2400, 720);
    FrameHarness h(wide);
    h.run_frame({pasted(std::string(QUEUE_LIMIT - 3, 'e'))});
    EXPECT_FALSE(h.app().notice);
    h.advance(1s);
    // A, B, C fit; D, the space, E and F do not; # has no code.
    h.run_frame({pasted("ab#cd ef")});
    KeyerView v = h.keyer_view();
    EXPECT_EQ(v.queued_total, QUEUE_LIMIT);
    EXPECT_EQ(std::u32string(v.queued.end() - 4, v.queued.end()), U"EABC");
    ASSERT_TRUE(h.app().notice);
    EXPECT_EQ(h.app().notice->text,
              "1 character has no Morse code and was left out; "
              "4 characters were not queued: the buffer is full");
    EXPECT_EQ(h.app().notice->at, h.now);
    ASSERT_TRUE(testing::find_exact(h, h.app().notice->text)) << "the status line shows the notice";

    h.advance(1s);
    h.run_frame({typed("x")});
    EXPECT_EQ(h.app().notice->text, "1 character was not queued: the buffer is full");
    EXPECT_EQ(h.app().notice->at, h.now);

    // Sending the first character makes room for one more.
    h.render_keyer(1);
    h.run_frame({typed("xy")});
    EXPECT_EQ(h.keyer_view().queued.back(), U'X');
    EXPECT_EQ(h.app().notice->text, "1 character was not queued: the buffer is full");
}

// Held Ctrl+V repeats pile up while a frame is late. They share one clipboard text, and what a
// frame keeps of them is bounded: the rest is counted in the notice, and Backspace takes back
// from the end of everything typed, counted or kept.
TEST(NoticeFrame, PasteBacklogIsBoundedAndCounted) {
    FrameHarness h;
    const auto text = std::make_shared<const std::string>(QUEUE_LIMIT, 'e');
    InputEvent repeat{InputEvent::Kind::Paste, {}, text};
    h.run_frame({repeat, repeat, repeat, backspace_key(), typed("t")});
    KeyerView v = h.keyer_view();
    EXPECT_EQ(v.queued_total, QUEUE_LIMIT);
    ASSERT_TRUE(h.app().notice);
    // Three pastes and a T, less the one taken back, less the million queued.
    EXPECT_EQ(h.app().notice->text, "2000000 characters were not queued: the buffer is full");
    EXPECT_EQ(v.queued_counts.letters, QUEUE_LIMIT);

    // A frame that only types past the full buffer still says so.
    h.advance(1s);
    h.run_frame({repeat});
    EXPECT_EQ(h.app().notice->text, "1000000 characters were not queued: the buffer is full");
    EXPECT_EQ(h.app().notice->at, h.now);
}

// A paste whose clipboard text could not be read is not lost without a word; what else the same
// frame typed is still queued, and a notice about it is the newer word.
TEST(NoticeFrame, UnreadableClipboardSaysSo) {
    FrameHarness h;
    h.run_frame({InputEvent{InputEvent::Kind::PasteFailed, {}}, typed("ab")});
    ASSERT_TRUE(h.app().notice);
    EXPECT_EQ(h.app().notice->text, "The clipboard text could not be read");
    EXPECT_EQ(h.app().notice->at, h.now);
    EXPECT_EQ(h.keyer_view().queued, (std::vector<char32_t>{U'A', U'B'}));
    h.advance(1s);
    h.run_frame({InputEvent{InputEvent::Kind::PasteFailed, {}}, typed("~")});
    EXPECT_EQ(h.app().notice->text, "1 character has no Morse code and was left out");
}

// A long queue is copied into the frame only as much as the tape can show at either end; the
// status line still counts and times all of it, and the tape says how many wait between.
TEST(TapeView, LongQueueCopiesOnlyItsEnds) {
    FrameHarness h;
    std::string text;
    for (int i = 0; i < 50000; ++i) {
        text += "paris ";
    }
    h.run_frame({pasted(text)});
    h.run_frame();
    const KeyerView& v = h.app().view;
    EXPECT_EQ(v.queued_total, 300000u);
    EXPECT_LT(v.queued.size() + v.queued_back.size(), 10000u);
    EXPECT_GT(v.queued_skipped(), 290000u);
    EXPECT_EQ(std::u32string(v.queued_back.end() - 6, v.queued_back.end()), U"PARIS ");
    EXPECT_TRUE(h.find_text("Buffer: 250000 characters waiting, about 150000 s"));
    std::size_t copied_letters = 0;
    for (const auto* part : {&v.queued, &v.queued_back}) {
        for (const char32_t ch : *part) {
            copied_letters += ch == U' ' ? 0 : 1;
        }
    }
    EXPECT_EQ(skipped_text(v),
              "... " + std::to_string(250000 - copied_letters) + " more characters waiting ...");
}

TEST(TapeView, TrimResetsTheClearedStart) {
    FrameHarness h;
    h.app().settings.wpm = 50;  // fewer samples to render per character
    h.run_frame();
    h.run_frame({typed(std::string(TAPE_LIMIT, 'e'))});
    h.render_keyer_seconds(TAPE_LIMIT * 0.1);  // E at 50 wpm: 4 units of 24 ms
    ASSERT_EQ(h.keyer_view().tape_tail.size(), TAPE_LIMIT);

    // "Clear tape" sets the start to the tape seen so far; a frame without a trim keeps it.
    h.app().tape_start = 500;
    h.run_frame();
    EXPECT_EQ(h.app().tape_start, 500u);
    EXPECT_EQ(h.app().tape_len_seen, TAPE_LIMIT);
    EXPECT_EQ(h.app().view.tape_tail.size(), TAPE_LIMIT - 500);

    // The 20001st character trims the tape: it is now shorter than seen, and shown whole again.
    h.run_frame({typed("e")});
    h.render_keyer_seconds(0.2);
    h.run_frame();
    const std::size_t trimmed = TAPE_LIMIT + 1 - TAPE_TRIM;
    EXPECT_EQ(h.app().tape_start, 0u);
    EXPECT_EQ(h.app().tape_len_seen, trimmed);
    EXPECT_EQ(h.app().view.tape_tail.size(), trimmed);
}

TEST(SettingsCommit, ChangeReachesKeyerAndFileInTheSameFrame) {
    FrameHarness h;
    h.run_frame();
    h.run_frame();
    EXPECT_FALSE(h.read_settings_file()) << "loading and idle frames write nothing";

    h.app().settings.wpm = 25;  // as the speed slider does during the panels
    h.run_frame();
    EXPECT_EQ(h.app().saved_settings, h.app().settings);
    EXPECT_EQ(h.app().keyer.with_lock([](const Keyer& k) { return KeyerProbe::params(k).wpm; }),
              25.0f);
    const auto file = h.read_settings_file();
    ASSERT_TRUE(file);
    EXPECT_EQ(parse_settings(*file), h.app().settings);

    h.advance(SAVE_GAP);
    h.app().settings.sound = false;
    h.run_frame();
    EXPECT_FALSE(
        h.app().keyer.with_lock([](const Keyer& k) { return KeyerProbe::params(k).sound; }));
    EXPECT_EQ(parse_settings(*h.read_settings_file()), h.app().settings);
}

// A burst of changes (a slider dragged, a logger's speed after speed) reaches the Keyer in each
// frame but the file at most once per SAVE_GAP: the first at once, the last when its gap has
// passed, in the frame asked for then; and a change still held is written as the App goes.
TEST(SettingsCommit, ABurstIsWrittenFourTimesASecondAndTheLastAlways) {
    auto wpm_in_file = [](const FrameHarness& h) {
        const auto text = h.read_settings_file();
        const auto read = text ? parse_settings(*text) : std::nullopt;
        return read ? read->wpm : 0.0f;
    };
    auto keyer_wpm = [](FrameHarness& h) {
        return h.app().keyer.with_lock([](const Keyer& k) { return KeyerProbe::params(k).wpm; });
    };
    {
        FrameHarness h;
        h.run_frame();
        const Clock::time_point start = h.now;
        h.app().settings.wpm = 21;
        EXPECT_FALSE(h.run_frame().next_frame_in);
        EXPECT_EQ(wpm_in_file(h), 21);

        // Dragged on, a frame every 16 ms: the Keyer follows, the file waits.
        h.advance(16ms);
        h.app().settings.wpm = 22;
        const FrameRequest held = h.run_frame();
        EXPECT_EQ(keyer_wpm(h), 22);
        EXPECT_EQ(wpm_in_file(h), 21);
        ASSERT_TRUE(held.next_frame_in);
        EXPECT_EQ(*held.next_frame_in, 234ms) << "the frame in which the change is due";
        h.advance(84ms);
        h.app().settings.wpm = 23;
        h.run_frame();
        EXPECT_EQ(keyer_wpm(h), 23);
        h.run_frame({}, start + SAVE_GAP - 1ms);
        EXPECT_EQ(wpm_in_file(h), 21);

        // Due: written, by a frame that changes nothing itself.
        h.now = start + SAVE_GAP;
        EXPECT_FALSE(h.run_frame().next_frame_in);
        EXPECT_EQ(wpm_in_file(h), 23);

        // A change within the next gap is held, then written as the App goes (the window
        // closing).
        h.advance(10ms);
        h.app().settings.wpm = 24;
        h.run_frame();
        EXPECT_EQ(wpm_in_file(h), 23);
        h.close_app();
        EXPECT_EQ(wpm_in_file(h), 24);
    }
}

// The file's weighting reaches the Keyer from the start and stays through a slider's change,
// which writes it back as it stood; a file without it keys with 0 and is written without it.
TEST(Weighting, FromTheSettingsFileToTheKeyer) {
    auto weighting = [](FrameHarness& h) {
        return h.app().keyer.with_lock(
            [](const Keyer& k) { return KeyerProbe::params(k).weighting; });
    };
    {
        FrameHarness h({.settings_file = R"({"wpm": 25, "weighting": -20.0})"});
        h.run_frame();
        EXPECT_EQ(weighting(h), -20);
        h.app().settings.tone_hz = 700;
        h.run_frame();
        EXPECT_EQ(weighting(h), -20);
        const auto text = h.read_settings_file();
        ASSERT_TRUE(text);
        EXPECT_NE(text->find("\n  \"weighting\": -20.0\n}"), std::string::npos) << *text;
    }
    {
        FrameHarness h({.settings_file = R"({"wpm": 25, "weighting": 70})"});
        h.run_frame();
        EXPECT_EQ(weighting(h), 0) << "out of range: 0, with its note";
    }
    FrameHarness plain({.settings_file = settings_text(Settings{})});
    plain.app().settings.tone_hz = 700;
    plain.run_frame();
    EXPECT_EQ(weighting(plain), 0);
    Settings changed;
    changed.tone_hz = 700;
    EXPECT_EQ(plain.read_settings_file(), settings_text(changed));
}

struct OverallSpeedCase {
    const char* name;
    Settings file;
    float wpm;
    float overall;
};

class OverallSpeed : public ::testing::TestWithParam<OverallSpeedCase> {};

TEST_P(OverallSpeed, AppliedFromTheSettingsFile) {
    const OverallSpeedCase& c = GetParam();
    FrameHarness h({.settings_file = settings_text(c.file)});
    const auto [wpm, overall] = h.app().keyer.with_lock([](const Keyer& k) {
        return std::pair(KeyerProbe::params(k).wpm, KeyerProbe::params(k).effective_wpm);
    });
    EXPECT_EQ(wpm, c.wpm);
    EXPECT_EQ(overall, c.overall);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OverallSpeed,
    ::testing::Values(
        // Farnsworth spacing never makes the overall speed faster than the characters.
        OverallSpeedCase{"FarnsworthAboveSpeed", {25, 30, true, 650, 0.5f, true}, 25, 25},
        OverallSpeedCase{"FarnsworthBelowSpeed", {25, 15, true, 650, 0.5f, true}, 25, 15},
        // Without Farnsworth spacing the overall speed is the speed, whatever is stored.
        OverallSpeedCase{"FarnsworthOff", {25, 15, false, 650, 0.5f, true}, 25, 25},
        // The defaults: 20 wpm, overall 20.
        OverallSpeedCase{"Defaults", Settings{}, 20, 20}),
    [](const ::testing::TestParamInfo<OverallSpeedCase>& info) { return info.param.name; });

TEST(NextFrameRequest, WithoutAHeardTimelineFifteenMillisecondsWhileACharacterIsSent) {
    FrameHarness h;
    EXPECT_FALSE(h.run_frame().next_frame_in);
    h.run_frame({typed("e")});
    h.render_keyer(1);
    // The DIT lever swings in at every refresh, then the frames come every 15 ms.
    int swing = 0;
    while (h.run_frame().next_frame_in == std::chrono::milliseconds(0) && swing < 100) {
        ++swing;
    }
    EXPECT_LT(swing, 100);
    EXPECT_EQ(h.run_frame().next_frame_in, SENDING_REDRAW_DELAY);
    h.render_keyer_seconds(1.0);
    // Once sent, frames come only while the DIT lever still swings back, then stop.
    int frames = 0;
    while (h.run_frame().next_frame_in && frames < 100) {
        ++frames;
    }
    EXPECT_LT(frames, 100);
    EXPECT_FALSE(h.run_frame().next_frame_in);
}

TEST(NextFrameRequest, FramesContinueUntilTheLeverIsBackAfterStop) {
    FrameHarness h;
    h.run_frame({typed("t")});
    h.render_keyer(1);  // T's dash is keyed
    for (int i = 0; i < 5; ++i) {
        h.run_frame();  // the DAH lever swings in
    }
    // Stopped: the Keyer is idle, yet the lever is still in; without further frames it would
    // stay there until the next input.
    const auto request = h.run_frame({escape_key()}).next_frame_in;
    ASSERT_TRUE(request);
    EXPECT_EQ(*request, std::chrono::milliseconds(0));
    int frames = 0;
    while (h.run_frame().next_frame_in && frames < 100) {
        ++frames;
    }
    EXPECT_LT(frames, 100);
}

ImU32 fill_of(const char* window_name) {
    ImGuiWindow* window = ImGui::FindWindowByName(window_name);
    if (window == nullptr || window->DrawList->VtxBuffer.Size == 0) {
        return 0;
    }
    return window->DrawList->VtxBuffer[0].col;
}

ImU32 u32(Rgb c) {
    return IM_COL32(c.r, c.g, c.b, 255);
}

TEST(PanelFrames, TopBottomAndCentralPanelsTileTheWindow) {
    FrameHarness h;
    h.run_frame();
    h.run_frame();  // auto-sized panels settle on their contents in the second frame
    const ImGuiWindow* top = ImGui::FindWindowByName("##top");
    const ImGuiWindow* bottom = ImGui::FindWindowByName("##bottom");
    const ImGuiWindow* central = ImGui::FindWindowByName("##central");
    ASSERT_TRUE(top && bottom && central);
    EXPECT_EQ(top->Pos.x, 0);
    EXPECT_EQ(top->Pos.y, 0);
    EXPECT_EQ(top->Size.x, 1080);
    EXPECT_GE(top->Size.y, 20);
    EXPECT_EQ(bottom->Pos.y + bottom->Size.y, 720);
    EXPECT_EQ(central->Pos.y, top->Size.y);
    EXPECT_EQ(central->Pos.y + central->Size.y, bottom->Pos.y);
    EXPECT_EQ(top->WindowPadding.x, 10);
    EXPECT_EQ(bottom->WindowPadding.x, 8);
    EXPECT_EQ(central->WindowPadding.x, 12);
    EXPECT_EQ(fill_of("##top"), u32(PANEL_FILL));
    EXPECT_EQ(fill_of("##bottom"), u32(PANEL_FILL));
    EXPECT_EQ(fill_of("##central"), u32(CENTRAL_FILL));
    // Tooltips and pop-ups take the panel fill.
    EXPECT_EQ(ImGui::GetColorU32(ImGuiCol_PopupBg), u32(PANEL_FILL));
}

// The lines a panel drew in the toolkit's separator colour, as the boxes of their vertices: each
// line is one unbroken run of vertices in that colour (the anti-aliased fringe's included).
std::vector<ImRect> separator_lines(const char* window_name) {
    const ImGuiWindow* window = ImGui::FindWindowByName(window_name);
    std::vector<ImRect> lines;
    if (window == nullptr) {
        return lines;
    }
    const ImU32 colour = ImGui::GetColorU32(ImGuiCol_Separator) & ~IM_COL32_A_MASK;
    bool in_line = false;
    for (const ImDrawVert& v : window->DrawList->VtxBuffer) {
        if ((v.col & ~IM_COL32_A_MASK) != colour) {
            in_line = false;
            continue;
        }
        if (!in_line) {
            lines.emplace_back(v.pos, v.pos);
            in_line = true;
        }
        lines.back().Add(v.pos);
    }
    return lines;
}

// Every separator is one crisp pixel: a one-pixel line centred on a pixel's middle (a whole
// coordinate plus a half), not on the border between two pixels, which spreads it over both
// at half contrast. The panel edges lie on the panel's own outermost row.
TEST(PanelFrames, SeparatorsAreCentredOnPixels) {
    FrameHarness h;
    h.run_frame({typed("a~")});  // a notice: the status line's third separator
    h.run_frame();
    const ImGuiWindow* top = ImGui::FindWindowByName("##top");
    const ImGuiWindow* bottom = ImGui::FindWindowByName("##bottom");
    ASSERT_TRUE(top && bottom);
    struct Panel {
        const char* name;
        std::size_t vertical;
        float edge_y;  // the middle of the pixel row the edge should light
    };
    for (const Panel& panel : {
             Panel{"##top", 2, top->Pos.y + top->Size.y - 0.5f},
             Panel{"##bottom", 3, bottom->Pos.y + 0.5f},
         }) {
        std::size_t vertical = 0;
        std::size_t horizontal = 0;
        for (const ImRect& line : separator_lines(panel.name)) {
            const ImVec2 centre = line.GetCenter();
            if (line.GetHeight() > line.GetWidth()) {
                ++vertical;
                EXPECT_EQ(centre.x - std::floor(centre.x), 0.5f) << panel.name << " x " << centre.x;
            } else {
                ++horizontal;
                EXPECT_EQ(centre.y, panel.edge_y) << panel.name;
            }
        }
        EXPECT_EQ(vertical, panel.vertical) << panel.name;
        EXPECT_EQ(horizontal, 1u) << panel.name;
    }
}

namespace operator_keys {

using Kind = InputEvent::Kind;

struct SpeedKeyCase {
    const char* name;
    float wpm;
    float effective_wpm;
    std::vector<Kind> keys;
    float wpm_after;
    float effective_after;
};

class SpeedKeys : public ::testing::TestWithParam<SpeedKeyCase> {};

// Page Up and Page Down move the speed as the slider does: within its range, the overall speed
// never above it, the Keyer and the settings file following in the same frame.
TEST_P(SpeedKeys, MoveTheSpeedSlider) {
    const SpeedKeyCase& c = GetParam();
    Settings start;
    start.wpm = c.wpm;
    start.effective_wpm = c.effective_wpm;
    start.farnsworth = true;
    FrameHarness h({.settings_file = settings_text(start)});
    h.run_frame();
    std::vector<InputEvent> events;
    for (const Kind kind : c.keys) {
        events.push_back(testing::key(kind));
    }
    h.run_frame(events);
    EXPECT_EQ(h.app().settings.wpm, c.wpm_after);
    EXPECT_EQ(h.app().settings.effective_wpm, c.effective_after);
    EXPECT_EQ(h.app().keyer.with_lock([](const Keyer& k) { return KeyerProbe::params(k).wpm; }),
              c.wpm_after);
    const auto file = h.read_settings_file();
    ASSERT_TRUE(file);
    EXPECT_EQ(parse_settings(*file), h.app().settings);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SpeedKeys,
    ::testing::Values(SpeedKeyCase{"Up", 20, 12, {Kind::SpeedUp}, 22, 12},
                      SpeedKeyCase{"UpTwice", 20, 12, {Kind::SpeedUp, Kind::SpeedUp}, 24, 12},
                      SpeedKeyCase{"Down", 20, 12, {Kind::SpeedDown}, 18, 12},
                      // Farnsworth: the overall speed follows the speed down, never up.
                      SpeedKeyCase{"DownPastOverall", 13, 12, {Kind::SpeedDown}, 11, 11},
                      SpeedKeyCase{"UpLeavesOverall", 12, 12, {Kind::SpeedUp}, 14, 12},
                      // At the ends of the range the speed stays there.
                      SpeedKeyCase{"UpAtTop", 49, 12, {Kind::SpeedUp, Kind::SpeedUp}, 50, 12},
                      SpeedKeyCase{"DownAtBottom", 6, 6, {Kind::SpeedDown}, 5, 5},
                      // One after the other: the top is reached before the step down.
                      SpeedKeyCase{
                          "UpDownAtTop", 49, 12, {Kind::SpeedUp, Kind::SpeedDown}, 48, 12}),
    [](const ::testing::TestParamInfo<SpeedKeyCase>& info) {
        return std::string(info.param.name);
    });

// Pause (and Ctrl+P) is the Pause/Resume button: each press toggles, two in a frame cancel out.
TEST(PauseKey, PausesAndResumesAsTheButton) {
    FrameHarness h;
    auto paused = [&h] { return h.keyer_view().paused; };
    h.run_frame({testing::key(Kind::Pause)});
    EXPECT_TRUE(paused());
    h.run_frame({testing::key(Kind::Pause)});
    EXPECT_FALSE(paused());
    h.run_frame({testing::key(Kind::Pause), testing::key(Kind::Pause)});
    EXPECT_FALSE(paused());
    // Escape in the same frame stops the sending; pausing stays as the key left it.
    h.run_frame({typed("e"), testing::key(Kind::Pause), escape_key()});
    EXPECT_TRUE(paused());
    EXPECT_TRUE(h.keyer_view().queued.empty());
    EXPECT_FALSE(h.read_settings_file()) << "pausing is not a setting";
}

}  // namespace operator_keys

}  // namespace
}  // namespace clatterbox
