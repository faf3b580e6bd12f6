// The top panel's controls: the wrapping rows, the sliders' correction of the settings file, and
// the buttons acting on the Keyer in headless frames.
#include "ui/controls.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "keyer/keyer_probe.h"
#include "test_env.h"
#include "ui/harness.h"
#include "ui/panel_checks.h"

// The real fonts are found through fontconfig, whose process-wide configuration stays allocated
// until exit by design; LeakSanitizer would report it as this test's leak.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so";
}

namespace clatterbox {
namespace {

using testing::FrameHarness;
using testing::HarnessOptions;

HarnessOptions with_settings_file(std::string text) {
    HarnessOptions options;
    options.settings_file = std::move(text);
    return options;
}

TEST(FlowLayout, WrapsItemsThatPassTheRightEdge) {
    const std::vector<FlowItem> items = {{40, 20}, {40, 10}, {40, 20}, {200, 10}};
    std::vector<FlowPlace> at(items.size());
    // 100 wide: two items and their gap fit (90), the third starts a line, the fourth (wider than
    // the line) stands alone on the next one.
    const float height = flow_layout(items, 100, 10, 4, at);
    EXPECT_EQ(at[0].x, 0);
    EXPECT_EQ(at[1].x, 50);
    EXPECT_EQ(at[1].y, 5);  // centred in its 20-point line
    EXPECT_EQ(at[2].x, 0);
    EXPECT_EQ(at[2].y, 24);
    EXPECT_EQ(at[3].x, 0);
    EXPECT_EQ(at[3].y, 48);
    EXPECT_EQ(height, 58);

    // Wide enough for all: one line.
    EXPECT_EQ(flow_layout(items, 1000, 10, 4, at), 20);
    EXPECT_EQ(at[3].x, 150);
}

// Reads the settings file back as numbers.
Settings saved(const FrameHarness& h) {
    const auto text = h.read_settings_file();
    EXPECT_TRUE(text.has_value());
    const auto parsed = text ? parse_settings(*text) : std::nullopt;
    EXPECT_TRUE(parsed.has_value()) << (text ? *text : "");
    return parsed.value_or(Settings{});
}

TEST(ControlsFrame, FirstFrameCorrectsTheSettingsFile) {
    FrameHarness h(with_settings_file(R"({"wpm": 22.5, "effective_wpm": 30,
        "farnsworth": false, "tone_hz": 655, "volume": 1.5, "sound": true})"));
    h.run_frame();
    const Settings& s = h.app().settings;
    EXPECT_EQ(s.wpm, 23);
    EXPECT_EQ(s.effective_wpm, 23);  // clamped to wpm even with Farnsworth spacing off
    EXPECT_EQ(s.tone_hz, 660);
    EXPECT_EQ(s.volume, 1);
    EXPECT_EQ(saved(h), s);  // written back in the same frame
    h.app().keyer.with_lock([](const Keyer& k) {
        EXPECT_EQ(KeyerProbe::params(k).wpm, 23);
        EXPECT_EQ(KeyerProbe::params(k).tone_hz, 660);
    });
}

TEST(OutputChoices, DefaultFirstThenTheListAndTheOneInUse) {
    const std::vector<std::string> names = {"Null Output", "Default", "USB Audio CODEC"};
    EXPECT_EQ(output_choices(names),
              (std::vector<std::string>{"Default", "Null Output", "Default", "USB Audio CODEC"}));
    EXPECT_EQ(output_choices({}), std::vector<std::string>{"Default"});
    struct Row {
        std::optional<std::string> device;
        std::optional<std::size_t> entry;
    };
    const Row rows[] = {
        {std::nullopt, 0},                  // the system's default
        {"Null Output", 1},                 // the names from the second entry on
        {"Default", 2},                     // an output named so is not the system's default
        {"USB Audio CODEC", 3},             //
        {"Headset", std::nullopt},          // not listed: no entry is marked
        {"usb audio codec", std::nullopt},  // names are exact
    };
    for (const Row& r : rows) {
        EXPECT_EQ(chosen_output(names, r.device), r.entry) << r.device.value_or("(none)");
    }
}

// Clicks the middle of the drawn word `word` (ASCII, no spaces) itself, not of the whole line it
// stands on; false when it is not drawn.
bool click_word(FrameHarness& h, std::string_view word) {
    for (const auto& run : h.drawn_texts()) {
        const std::size_t at = run.text.find(word);
        if (at == std::string::npos) {
            continue;
        }
        const auto& first = run.glyphs[at];
        const auto& last = run.glyphs[at + word.size() - 1];
        h.click(ImVec2((first.min.x + last.max.x) / 2, (first.min.y + last.max.y) / 2));
        return true;
    }
    return false;
}

// SDL's dummy driver lists one output and plays it; the App starts without sound.
TEST(OutputBox, ListsTheOutputsAndReopensTheSoundOnTheOneChosen) {
    test::set_env("CLATTERBOX_NO_SOUND", nullptr);
    test::set_env("SDL_AUDIODRIVER", "dummy");
    FrameHarness h;
    h.run_frame();
    h.run_frame();
    EXPECT_TRUE(h.has_text("Output"));
    ASSERT_TRUE(click_word(h, "Default"));
    h.run_frame();  // the list, sized to its entries, shows from the frame after it opens
    EXPECT_TRUE(h.has_text("System audio output device"));
    ASSERT_TRUE(click_word(h, "Systemaudiooutputdevice"));
    h.run_frame();
    h.run_frame();
    EXPECT_EQ(h.app().sound_status.text(), "Sound: System audio output device");
    EXPECT_TRUE(h.has_text("Sound: System audio output device"));
    EXPECT_TRUE(h.has_text("Output System audio"));  // the box, after its label, shows it
    EXPECT_EQ(h.app().settings_file.on_air.output_device, "System audio output device");
    EXPECT_EQ(h.app().saved_on_air,
              h.app().settings_file.on_air);  // committed in the frame that chose it
    ASSERT_NE(h.app().heard, nullptr);
    // The Keyer is the one the App started with, at its rate, now sent by the output.
    EXPECT_EQ(h.app().keyer.with_lock([](Keyer& k) { return KeyerProbe::sample_rate(k); }),
              SILENT_CLOCK_RATE);
    const char32_t e[] = {U'E'};
    h.app().keyer.with_lock([&](Keyer& k) { k.enqueue(e); });
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (h.app().keyer.with_lock([](Keyer& k) { return k.tape_size(); }) == 0 &&
           std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(h.app().keyer.with_lock([](Keyer& k) { return k.tape_size(); }), 1u);

    // Back to the default through the box (its name may be cut at the box's edge): its first
    // entry.
    ASSERT_TRUE(click_word(h, "Systemaudio"));
    h.run_frame();
    ASSERT_TRUE(h.has_text("Default"));
    ASSERT_TRUE(click_word(h, "Default"));
    h.run_frame();
    EXPECT_EQ(h.app().sound_status.text(), "Sound: default output");
    EXPECT_EQ(h.app().settings_file.on_air.output_device, std::nullopt);

    // A name that is gone: one line on stderr, the status says so, the box shows the name.
    ::testing::internal::CaptureStderr();
    h.app().choose_output(std::string("Headset"));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "clatterbox: sound: device not found: Headset\n");
    h.run_frame();
    h.run_frame();
    EXPECT_TRUE(h.has_text("No sound (device not found: Headset)"));
}

TEST(ControlsFrame, ShowsTextsAndValues) {
    HarnessOptions options;
    options.real_fonts = true;
    FrameHarness h(options);
    h.run_frame();
    h.run_frame();  // the auto-sized top panel shows its contents from the second frame
    for (const char* text :
         {"\u23F8 Pause", "\u25A0 Stop", "Clear tape", "Speed", "20 wpm", "Farnsworth",
          "12 wpm overall", "Tone", "650 Hz", "Volume", "Sound on", "No sound (headless test)"}) {
        EXPECT_TRUE(h.has_text(text)) << text;
    }
}

TEST(ControlsFrame, HoverTextsShowAsTooltips) {
    FrameHarness h;
    h.run_frame();
    h.run_frame();
    struct Hover {
        const char* item;
        const char* text;
    };
    for (const Hover& hover : {Hover{"Pause", "Finish this character, then hold"},
                               Hover{"Stop", "Stop sending and empty the buffer (Esc)"},
                               Hover{"Clear tape", "Remove what has been sent from the screen"},
                               Hover{"Farnsworth",
                                     "Send each letter at full speed but leave longer gaps between "
                                     "letters and words"}}) {
        const auto item = testing::find_exact(h, hover.item);
        ASSERT_TRUE(item) << hover.item;
        h.set_mouse(testing::centre_of(*item), false);
        h.run_frame();
        h.run_frame();  // the tooltip window shows one frame after it opens
        EXPECT_TRUE(h.has_text(hover.text)) << hover.item;
    }
}

// Clicks a point `dx` points right of the left end of the slider track that follows `label`.
void click_track_after(FrameHarness& h, const char* label, float dx) {
    const auto found = testing::find_exact(h, label);
    ASSERT_TRUE(found) << label;
    const float track_left = found->max.x + ROW_ITEM_GAP;
    h.click(ImVec2(track_left + dx, testing::centre_of(*found).y));
}

TEST(ControlsFrame, SpeedSliderPullsTheOverallSpeedDown) {
    FrameHarness h(with_settings_file(R"({"wpm": 30, "effective_wpm": 25,
        "farnsworth": true, "tone_hz": 650, "volume": 0.5, "sound": true})"));
    h.run_frame();
    h.run_frame();
    click_track_after(h, "Speed", 4);  // the track's left end: 5 wpm
    EXPECT_EQ(h.app().settings.wpm, 5);
    EXPECT_EQ(h.app().settings.effective_wpm, 5);
    EXPECT_EQ(saved(h).effective_wpm, 5);
}

TEST(ControlsFrame, OverallSpeedSliderFollowsTheFarnsworthBox) {
    FrameHarness h;  // Farnsworth spacing off, overall speed 12
    h.run_frame();
    h.run_frame();
    click_track_after(h, "Farnsworth", 4);
    EXPECT_EQ(h.app().settings.effective_wpm, 12);  // greyed: the click does nothing

    ASSERT_TRUE(testing::click_exact(h, "Farnsworth"));
    EXPECT_TRUE(h.app().settings.farnsworth);
    click_track_after(h, "Farnsworth", 4);
    EXPECT_EQ(h.app().settings.effective_wpm, 3);
}

TEST(ControlsFrame, PauseThenResume) {
    FrameHarness h;
    h.run_frame({testing::typed("ab")});
    h.render_keyer_seconds(0.05);  // A's first dot
    h.run_frame();
    ASSERT_TRUE(testing::click_exact(h, "Pause"));
    EXPECT_TRUE(h.keyer_view().paused);
    EXPECT_TRUE(testing::find_exact(h, "Pause"));  // the clicking frame drew the copy before it
    h.run_frame();
    EXPECT_TRUE(h.has_text("Resume"));

    // A finishes, B waits.
    h.render_keyer_seconds(1.0);
    KeyerView v = h.keyer_view();
    EXPECT_FALSE(v.current);
    EXPECT_EQ(v.tape_tail, std::vector<char32_t>{U'A'});
    EXPECT_EQ(v.queued, std::vector<char32_t>{U'B'});

    const auto resume = testing::find_exact(h, "Resume");
    ASSERT_TRUE(resume);
    h.set_mouse(testing::centre_of(*resume), false);
    h.run_frame();
    h.run_frame();
    EXPECT_TRUE(h.has_text("Carry on sending"));

    h.click(testing::centre_of(*resume));
    EXPECT_FALSE(h.keyer_view().paused);
    h.render_keyer_seconds(0.01);
    h.run_frame();
    v = h.keyer_view();
    ASSERT_TRUE(v.current);
    EXPECT_EQ(v.current->ch, U'B');
    EXPECT_TRUE(testing::find_exact(h, "Pause"));
}

TEST(ControlsFrame, StopWhilePausedEmptiesTheQueueAndStaysPaused) {
    FrameHarness h;
    h.run_frame({testing::typed("abc")});
    h.render_keyer_seconds(0.05);
    h.run_frame();
    ASSERT_TRUE(testing::click_exact(h, "Pause"));
    ASSERT_TRUE(testing::click_exact(h, "Stop"));
    h.run_frame();
    const KeyerView v = h.keyer_view();
    EXPECT_TRUE(v.paused);
    EXPECT_FALSE(v.current);
    EXPECT_TRUE(v.queued.empty());
    EXPECT_EQ(v.tape_tail, std::vector<char32_t>{U'A'});
    EXPECT_TRUE(h.has_text("Resume"));
}

TEST(ControlsFrame, ClearTapeWhileSendingKeepsTheCurrentAndWaitingCharacters) {
    FrameHarness h;
    h.run_frame({testing::typed("qz")});
    h.render_keyer_seconds(0.05);
    h.run_frame({testing::typed("xy")});
    h.render_keyer_seconds(1.3);  // Q on the tape, Z being sent
    h.run_frame();
    ASSERT_EQ(h.keyer_view().tape_tail, std::vector<char32_t>{U'Q'});
    EXPECT_TRUE(h.has_text("QZXY"));  // the tape's one line

    ASSERT_TRUE(testing::click_exact(h, "Clear tape"));
    EXPECT_EQ(h.app().tape_start, 1u);
    h.run_frame();
    EXPECT_FALSE(h.has_text("QZ"));
    EXPECT_TRUE(h.has_text("ZXY"));
    EXPECT_EQ(h.keyer_view().tape_tail, std::vector<char32_t>{U'Q'});  // the Keyer keeps it
}

}  // namespace
}  // namespace clatterbox
