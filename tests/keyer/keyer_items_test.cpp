// The Keyer with the queue's items: prosigns keyed as one character, speed and weighting items in
// force where they stand (and voided by set_params), the half space and the tune, and what none of
// them is: a waiting character, a tape character, the last character or a reason for PTT.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "keyer/keyer.h"
#include "keyer/keyer_probe.h"
#include "keyer/signs.h"

namespace clatterbox {
namespace {

// 20 wpm at 8000 Hz: a dot of 480 frames, a dash and a letter gap of 1440, a space of 1920.
constexpr std::uint32_t RATE = 8000;
const char32_t AR = *make_prosign("AR");

// A stretch of frames with the same character shown and the key the same way.
struct Stretch {
    char32_t ch;
    bool key_down;
    std::uint64_t frames;
    bool operator==(const Stretch&) const = default;
};

void PrintTo(const Stretch& r, std::ostream* out) {
    *out << "{U+" << std::hex << unsigned(r.ch) << std::dec << (r.key_down ? " down " : " up ")
         << r.frames << "}";
}

// Renders frame by frame until the Keyer falls idle: each frame with a character under way, as
// `current` shows it, in runs.
std::vector<Stretch> stretches_until_idle(Keyer& k, std::uint64_t most = 100000) {
    std::vector<Stretch> runs;
    float sample = 0;
    for (std::uint64_t f = 0; f < most && k.is_busy(); ++f) {
        k.render(std::span(&sample, 1), 1);
        if (!k.current()) {
            continue;
        }
        const Stretch r{k.current()->ch, k.current()->key_down, 1};
        if (!runs.empty() && runs.back().ch == r.ch && runs.back().key_down == r.key_down) {
            ++runs.back().frames;
        } else {
            runs.push_back(r);
        }
    }
    return runs;
}

void enqueue(Keyer& k, const std::u32string& s) {
    ASSERT_EQ(k.enqueue(std::span(s.data(), s.size())), s.size());
}

std::u32string tape(const Keyer& k) {
    const KeyerView v = k.view(0);
    return {v.tape_tail.begin(), v.tape_tail.end()};
}

KeyerParams at(float wpm, float effective_wpm, int weighting = 0) {
    return {.wpm = wpm, .effective_wpm = effective_wpm, .weighting = weighting};
}

TEST(KeyerItems, AProsignIsOneCharacterWithoutLetterGapsInside) {
    Keyer k(RATE);
    enqueue(k, {AR, U'E'});
    const KeyerView waiting = k.view(0);
    EXPECT_EQ(waiting.queued_total, 2u);
    // Its units and one letter gap: the estimate is what the Keyer keys.
    EXPECT_EQ(waiting.queued_counts, (SendCounts{2, 0, 13 + 1}));
    EXPECT_EQ(stretches_until_idle(k), (std::vector<Stretch>{{AR, true, 480},
                                                             {AR, false, 480},
                                                             {AR, true, 1440},
                                                             {AR, false, 480},
                                                             {AR, true, 480},
                                                             {AR, false, 480},
                                                             {AR, true, 1440},
                                                             {AR, false, 480},
                                                             {AR, true, 480},
                                                             {AR, false, 1440},
                                                             {U'E', true, 480},
                                                             {U'E', false, 1440}}));
    EXPECT_EQ(tape(k), (std::u32string{AR, U'E'}));
}

TEST(KeyerItems, TheCurrentProsignTellsItsDashes) {
    Keyer k(RATE);
    enqueue(k, {*make_prosign("SK")});  // ...-.-
    std::vector<bool> dashes;
    float sample = 0;
    bool was_down = false;
    while (k.is_busy()) {
        k.render(std::span(&sample, 1), 1);
        if (k.current() && k.current()->key_down && !was_down) {
            dashes.push_back(k.current()->is_dash);
        }
        was_down = k.current() && k.current()->key_down;
    }
    EXPECT_EQ(dashes, (std::vector<bool>{false, false, false, true, false, true}));
    // The longest code keys without growing the elements set aside.
    const std::size_t capacity = KeyerProbe::elements(k).capacity();
    enqueue(k, {*make_prosign("000000")});
    k.render(std::span(&sample, 1), 1);
    EXPECT_EQ(KeyerProbe::elements(k).size(), MAX_ELEMENTS);
    EXPECT_EQ(KeyerProbe::elements(k).capacity(), capacity);
}

// Each text at the speed its item set; with Farnsworth spacing the overall speed stays at most the
// one set, without it follows the character speed.
TEST(KeyerItems, ASpeedItemSetsTheSpeedOfWhatFollowsIt) {
    const struct {
        const char* what;
        KeyerParams params;
        std::u32string queue;
        std::vector<Stretch> runs;
    } cases[] = {
        {"20 then 40",
         at(20, 20),
         {U'E', speed_item(40), U'E'},
         {{U'E', true, 480}, {U'E', false, 1440}, {U'E', true, 240}, {U'E', false, 720}}},
        {"the first item before anything",
         at(20, 20),
         {speed_item(10), U'E', speed_item(20), U'E'},
         {{U'E', true, 960}, {U'E', false, 2880}, {U'E', true, 480}, {U'E', false, 1440}}},
        {"clamped to 5..50",
         at(20, 20),
         {speed_item(255), U'E', speed_item(1), U'E'},
         {{U'E', true, 192}, {U'E', false, 576}, {U'E', true, 1920}, {U'E', false, 5760}}},
        // 20/10: a letter gap of 5229 frames; at 30 with 10 overall, 6013 (4.76 s a word less
        // 37.2 dots at 30, 3/19 of it); at 8, below 10, no Farnsworth spacing.
        {"Farnsworth",
         at(20, 10),
         {U'E', speed_item(30), U'E', speed_item(8), U'E'},
         {{U'E', true, 480},
          {U'E', false, 5229},
          {U'E', true, 320},
          {U'E', false, 6013},
          {U'E', true, 1200},
          {U'E', false, 3600}}},
        {"a weighting item",
         at(20, 20),
         {U'E', weighting_item(50), U'E', weighting_item(0), U'E'},
         {{U'E', true, 480},
          {U'E', false, 1440},
          {U'E', true, 768},
          {U'E', false, 1152},
          {U'E', true, 480},
          {U'E', false, 1440}}},
    };
    for (const auto& c : cases) {
        Keyer k(RATE);
        k.set_params(c.params);
        enqueue(k, c.queue);
        EXPECT_EQ(stretches_until_idle(k), c.runs) << c.what;
        EXPECT_EQ(tape(k), std::u32string(c.runs.size() / 2, U'E')) << c.what;
    }
}

TEST(KeyerItems, SetParamsVoidsTheItemsQueuedBeforeItOnly) {
    Keyer k(RATE);
    enqueue(k, {U'E', speed_item(40), weighting_item(50), U'E'});
    // A new tone changes no speed: the items still stand.
    k.set_params({.tone_hz = 700});
    float sample = 0;
    k.render(std::span(&sample, 1), 1);  // the first E is under way at 20
    // The window's new speed and weighting from the next character, past the items queued.
    k.set_params({.wpm = 30, .effective_wpm = 30, .tone_hz = 700, .weighting = -50});
    // Those queued after it count again.
    enqueue(k, {speed_item(40), U'E'});
    std::vector<Stretch> runs = stretches_until_idle(k);
    runs.front().frames += 1;  // the frame rendered before
    EXPECT_EQ(runs, (std::vector<Stretch>{{U'E', true, 480},
                                          {U'E', false, 1440},
                                          {U'E', true, 128},  // 30 wpm, a dot of 320 less 0.6 of it
                                          {U'E', false, 1152},
                                          {U'E', true, 96},  // 40 wpm, weighting -50 still
                                          {U'E', false, 864}}));
}

TEST(KeyerItems, SetParamsFromHereChangesWhatComesAfterIt) {
    Keyer k(RATE);
    enqueue(k, U"E");
    // Something waits: the new speed is queued behind it; the tone switches at once.
    EXPECT_TRUE(k.set_params_from_here({.wpm = 40, .effective_wpm = 40, .tone_hz = 700}));
    EXPECT_EQ(KeyerProbe::params(k).tone_hz, 700.0f);
    enqueue(k, U"E");
    // The same handed to set_params afterwards changes nothing: the item stands.
    k.set_params({.wpm = 40, .effective_wpm = 40, .tone_hz = 700});
    EXPECT_EQ(stretches_until_idle(k),
              (std::vector<Stretch>{
                  {U'E', true, 480}, {U'E', false, 1440}, {U'E', true, 240}, {U'E', false, 720}}));
    // Nothing waits: in force at once.
    EXPECT_TRUE(k.set_params_from_here({.wpm = 10, .effective_wpm = 10}));
    enqueue(k, U"E");
    EXPECT_EQ(stretches_until_idle(k),
              (std::vector<Stretch>{{U'E', true, 960}, {U'E', false, 2880}}));

    // Requests one after another while text waits: the last of them counts, in one item.
    enqueue(k, U"E");
    for (const float wpm : {30.0f, 35.0f, 40.0f}) {
        EXPECT_TRUE(k.set_params_from_here({.wpm = wpm, .effective_wpm = wpm, .weighting = 10}));
    }
    EXPECT_EQ(k.view(0).queued, (std::vector<char32_t>{U'E', speed_item(40), weighting_item(10)}));
    enqueue(k, U"E");
    EXPECT_EQ(stretches_until_idle(k), (std::vector<Stretch>{{U'E', true, 960},
                                                             {U'E', false, 2880},
                                                             {U'E', true, 240 + 29},
                                                             {U'E', false, 720 - 29}}));

    // A full queue takes no item: false, and nothing changed.
    Keyer full(RATE);
    const std::u32string many(QUEUE_LIMIT, U'E');
    enqueue(full, many);
    EXPECT_FALSE(full.set_params_from_here({.wpm = 40, .effective_wpm = 40, .tone_hz = 700}));
    EXPECT_EQ(KeyerProbe::params(full), KeyerParams{});
    EXPECT_EQ(full.view(0).queued_total, QUEUE_LIMIT);
}

TEST(KeyerItems, TheHalfSpaceIsASilentGapOfTwoDots) {
    Keyer k(RATE);
    k.set_params(at(40, 40));
    enqueue(k, {U'E', HALF_SPACE, U'E'});
    EXPECT_EQ(k.view(0).queued_total, 2u);
    EXPECT_EQ(stretches_until_idle(k), (std::vector<Stretch>{{U'E', true, 240},
                                                             {U'E', false, 720},
                                                             {U' ', false, 480},
                                                             {U'E', true, 240},
                                                             {U'E', false, 720}}));
    EXPECT_EQ(tape(k), U"EE");
}

TEST(KeyerItems, ATuneIsOneMarkOfItsSecondsThenALetterGap) {
    Keyer k(RATE);
    enqueue(k, {tune_item(2)});
    EXPECT_TRUE(k.is_busy());
    EXPECT_EQ(k.view(0).queued_total, 0u);
    EXPECT_EQ(k.view(0).queued_counts, SendCounts{});
    EXPECT_EQ(k.last_char(), std::nullopt);  // a tune is no character
    enqueue(k, U"E");
    // The envelope rises and falls as for any mark.
    float sample = 0;
    float loudest = 0;
    std::vector<Stretch> runs;
    while (k.is_busy()) {
        k.render(std::span(&sample, 1), 1);
        loudest = std::max(loudest, KeyerProbe::envelope(k));
        if (k.current()) {
            const Stretch r{k.current()->ch, k.current()->key_down, 1};
            if (!runs.empty() && runs.back().ch == r.ch && runs.back().key_down == r.key_down) {
                ++runs.back().frames;
            } else {
                runs.push_back(r);
            }
        }
    }
    EXPECT_EQ(loudest, 1.0f);
    EXPECT_EQ(
        runs,
        (std::vector<Stretch>{
            {U' ', true, 16000}, {U' ', false, 1440}, {U'E', true, 480}, {U'E', false, 1440}}));
    EXPECT_EQ(tape(k), U"E");
}

TEST(KeyerItems, ItemsAreNoWaitingCharactersAndNoLastCharacter) {
    Keyer k(RATE);
    enqueue(k, {U'A', speed_item(30), U'B', weighting_item(10), HALF_SPACE});
    const KeyerView v = k.view(0);
    EXPECT_EQ(v.queued_total, 2u);
    EXPECT_EQ(v.queued_counts, (SendCounts{2, 0, 5 + 9}));
    EXPECT_EQ(v.queued.size(), 5u);
    EXPECT_EQ(v.queued_copied_items, 3u);
    EXPECT_EQ(v.queued_skipped(), 0u);
    EXPECT_EQ(k.last_char(), U'B');

    // Backspace takes characters: the items behind them go with them, and those before, so that
    // what is left ends in a character.
    k.take_back(1);
    EXPECT_EQ(k.view(0).queued, std::vector<char32_t>{U'A'});
    EXPECT_EQ(k.last_char(), U'A');
    k.take_back(5);
    EXPECT_TRUE(k.view(0).queued.empty());
    EXPECT_EQ(k.last_char(), std::nullopt);
    EXPECT_FALSE(k.is_busy());

    // Items behind the character being keyed are no character to take back: they stay.
    enqueue(k, {U'E', HALF_SPACE, speed_item(40)});
    float sample = 0;
    k.render(std::span(&sample, 1), 1);
    EXPECT_EQ(k.last_char(), U'E');
    k.take_back(1);
    EXPECT_EQ(k.view(0).queued, (std::vector<char32_t>{HALF_SPACE, speed_item(40)}));
    EXPECT_EQ(k.view(0).queued_total, 0u);
}

TEST(KeyerItems, AViewOfALongQueueCountsItsSkippedCharactersWithoutItems) {
    Keyer k(RATE);
    std::u32string text;
    for (int i = 0; i < 500; ++i) {
        text += {U'E', speed_item(20 + i % 10)};
    }
    enqueue(k, text);
    KeyerView v;
    k.view_into(0, v, 10);
    EXPECT_EQ(v.queued_total, 500u);
    EXPECT_EQ(v.queued.size(), 10u);
    EXPECT_EQ(v.queued_back.size(), 10u);
    EXPECT_EQ(v.queued_copied_items, 10u);
    EXPECT_EQ(v.queued_skipped(), 490u);
}

TEST(KeyerItems, SettingItemsAloneStartNoTransmission) {
    Keyer k(RATE);
    k.set_ptt(PttTiming{0.05f, 0.2f});
    enqueue(k, {speed_item(40), weighting_item(20)});
    EXPECT_FALSE(k.is_busy());
    EXPECT_EQ(k.frames_unchanged(), UINT64_MAX);
    std::vector<float> out(4000, 1.0f);
    k.render(out, 1);
    EXPECT_FALSE(k.ptt_on());
    EXPECT_EQ(out, std::vector<float>(4000, 0.0f));
    // What they set is in force for the text that comes: a lead of 400 frames, then E at 40.
    enqueue(k, U"E");
    std::vector<Stretch> runs = stretches_until_idle(k);
    EXPECT_EQ(runs, (std::vector<Stretch>{{U'E', true, 240 + 58}, {U'E', false, 720 - 58}}));
    EXPECT_TRUE(k.ptt_on());
    // A mark placed behind items alone is reached at once.
    enqueue(k, {speed_item(30)});
    const std::uint64_t mark = k.place_mark();
    EXPECT_TRUE(k.mark_state(mark)->reached);
}

// A logger's reply waits for its message to be keyed, whatever items stand behind it.
TEST(KeyerItems, AMarkBehindACharacterWaitsForItPastTheItemsBehindIt) {
    Keyer k(RATE);
    enqueue(k, U"E");
    const std::uint64_t before_items = k.place_mark();
    ASSERT_TRUE(k.set_params_from_here({.wpm = 40, .effective_wpm = 40}));
    enqueue(k, {weighting_item(10)});
    const std::uint64_t after_items = k.place_mark();
    float sample = 0;
    for (int frame = 0; frame < 1920; ++frame) {  // E at 20 wpm, to the end of its letter gap
        EXPECT_FALSE(k.mark_state(before_items)->reached) << frame;
        EXPECT_FALSE(k.mark_state(after_items)->reached) << frame;
        k.render(std::span(&sample, 1), 1);
    }
    k.render(std::span(&sample, 1), 1);
    EXPECT_TRUE(k.mark_state(before_items)->reached);
    EXPECT_TRUE(k.mark_state(after_items)->reached);
    // A stop cuts off a mark behind items taken ahead of the character it stops.
    enqueue(k, {U'E', speed_item(30)});
    const std::uint64_t cut = k.place_mark();
    k.render(std::span(&sample, 1), 1);
    k.stop();
    EXPECT_TRUE(k.mark_state(cut)->reached);
    EXPECT_EQ(k.mark_state(cut)->stop, 1u);
}

TEST(KeyerItems, AStopEndsWhatTheItemsSet) {
    Keyer k(RATE);
    enqueue(k, {speed_item(40), U'E', speed_item(10), U'E'});
    float sample = 0;
    k.render(std::span(&sample, 1), 1);
    k.stop();
    EXPECT_EQ(tape(k), U"E");
    enqueue(k, U"E");
    EXPECT_EQ(stretches_until_idle(k),
              (std::vector<Stretch>{{U'E', true, 480}, {U'E', false, 1440}}));
    // A tune cut off by a stop is no character on the tape.
    enqueue(k, {tune_item(1)});
    k.render(std::span(&sample, 1), 1);
    k.stop();
    EXPECT_EQ(tape(k), U"EE");
}

}  // namespace
}  // namespace clatterbox
