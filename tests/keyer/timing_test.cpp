// Send timing: durations, whole-frame lengths, element lists and the sending-time estimate.
#include "keyer/timing.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>
#include <string_view>

#include "keyer/signs.h"

namespace clatterbox {
namespace {

std::uint64_t total_frames(std::u32string_view text, const Timing& t, std::uint32_t rate) {
    std::uint64_t sum = 0;
    for (char32_t ch : text) {
        for (const Element& e : build_elements(ch, t, rate)) {
            sum += e.samples;
        }
    }
    return sum;
}

struct TimingCase {
    const char* what;
    float wpm, effective_wpm;
    float dot, dash, letter_gap, word_gap;
    // At 48000 frames per second.
    std::uint64_t dot_frames, letter_gap_frames, space_frames;
};

class TimingFor : public ::testing::TestWithParam<TimingCase> {};

TEST_P(TimingFor, SecondsAndFramesAt48k) {
    const TimingCase& c = GetParam();
    Timing t = timing_for(c.wpm, c.effective_wpm);
    EXPECT_FLOAT_EQ(t.dot, c.dot) << c.what;
    EXPECT_FLOAT_EQ(t.dash, c.dash) << c.what;
    EXPECT_FLOAT_EQ(t.letter_gap, c.letter_gap) << c.what;
    EXPECT_FLOAT_EQ(t.word_gap, c.word_gap) << c.what;
    EXPECT_EQ(samples_for(t.dot, 48000), c.dot_frames) << c.what;
    EXPECT_EQ(samples_for(t.letter_gap, 48000), c.letter_gap_frames) << c.what;
    std::vector<Element> space = build_elements(U' ', t, 48000);
    ASSERT_EQ(space.size(), 1u);
    EXPECT_EQ(space[0], (Element{0, c.space_frames, false})) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TimingFor,
    ::testing::Values(TimingCase{"20/20 standard", 20, 20, 0.06f, 0.18f, 0.18f, 0.42f, 2880, 8640,
                                 11520},
                      TimingCase{"20/10 Farnsworth", 20, 10, 0.06f, 0.18f, 0.6536842f, 1.5252632f,
                                 2880, 31377, 41836},
                      TimingCase{"19.995 is within epsilon: standard", 20, 19.995f, 0.06f, 0.18f,
                                 0.18f, 0.42f, 2880, 8640, 11520},
                      TimingCase{"19.98 is below epsilon: Farnsworth", 20, 19.98f, 0.06f, 0.18f,
                                 0.1804742f, 0.42110646f, 2880, 8663, 11550},
                      TimingCase{"overall above character speed changes nothing", 20, 25, 0.06f,
                                 0.18f, 0.18f, 0.42f, 2880, 8640, 11520},
                      TimingCase{"NaN overall speed: the other one", 20, NAN, 0.06f, 0.18f, 0.18f,
                                 0.42f, 2880, 8640, 11520}));

TEST(TimingFor, FarnsworthLetterGapIsExactSinglePrecision) {
    // ta = (10 * -37.2 + 20 * 60) / (10 * 20) = 4.14; gaps 3 and 7 nineteenths of it, in floats.
    Timing t = timing_for(20, 10);
    float ta = (10.0f * -37.2f + 20.0f * 60.0f) / (10.0f * 20.0f);
    EXPECT_EQ(t.letter_gap, (ta * 3.0f) / 19.0f);
    EXPECT_EQ(t.word_gap, (ta * 7.0f) / 19.0f);
}

struct SamplesCase {
    const char* what;
    float seconds;
    std::uint32_t rate;
    std::uint64_t frames;
};

class SamplesFor : public ::testing::TestWithParam<SamplesCase> {};

TEST_P(SamplesFor, RoundsHalfAwayAndNeverBelowOne) {
    const SamplesCase& c = GetParam();
    EXPECT_EQ(samples_for(c.seconds, c.rate), c.frames) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SamplesFor,
    ::testing::Values(SamplesCase{"0 s at 48000", 0.0f, 48000, 1},
                      SamplesCase{"0 s at 8000", 0.0f, 8000, 1},
                      SamplesCase{"0.00001 s at 8000 (0.08 frames)", 0.00001f, 8000, 1},
                      SamplesCase{"2.5 frames round up", 2.5f, 1, 3},
                      SamplesCase{"3.5 frames round up, not to even", 3.5f, 1, 4},
                      SamplesCase{"2.4999 frames round down", 2.4999f, 1, 2},
                      SamplesCase{"1.5 frames", 0.5f, 3, 2}, SamplesCase{"rate 0", 1.0f, 0, 1},
                      SamplesCase{"negative", -1.0f, 48000, 1},
                      SamplesCase{"-inf", -INFINITY, 48000, 1}, SamplesCase{"NaN", NAN, 48000, 1},
                      SamplesCase{"+inf saturates", INFINITY, 48000,
                                  std::numeric_limits<std::uint64_t>::max()},
                      SamplesCase{"beyond 2^64 saturates", 1e30f, 48000,
                                  std::numeric_limits<std::uint64_t>::max()},
                      SamplesCase{"just below 2^64", 1.8446742e19f, 1, 18446741874686296064u},
                      SamplesCase{"a dash at 5 wpm", 0.72f, 48000, 34560}));

TEST(BuildElements, KAt20WpmAnd48k) {
    std::vector<Element> k = build_elements(U'K', timing_for(20, 20), 48000);
    std::vector<Element> expected = {{0, 8640, true},  {0, 2880, false}, {1, 2880, true},
                                     {1, 2880, false}, {2, 8640, true},  {2, 8640, false}};
    EXPECT_EQ(k, expected);
}

TEST(BuildElements, EIsADotAndTheLetterGap) {
    EXPECT_EQ(build_elements(U'E', timing_for(20, 10), 48000),
              (std::vector<Element>{{0, 2880, true}, {0, 31377, false}}));
}

TEST(BuildElements, DollarHasFourteenAndNoCodeHasNone) {
    EXPECT_EQ(build_elements(U'$', timing_for(20, 20), 8000).size(), 14u);
    EXPECT_TRUE(build_elements(U'#', timing_for(20, 20), 8000).empty());
    EXPECT_TRUE(build_elements(char32_t{0xE9}, timing_for(20, 20), 8000).empty());
}

TEST(BuildElements, SpaceShorterThanNothingIsOneFrame) {
    // A word gap shorter than the letter gap (never from timing_for) clamps at 0, then 1 frame.
    Timing odd{0.06f, 0.18f, 0.5f, 0.1f};
    EXPECT_EQ(build_elements(U' ', odd, 48000), (std::vector<Element>{{0, 1, false}}));
}

SendCounts counts_of(std::u32string_view chars) {
    SendCounts counts;
    for (const char32_t ch : chars) {
        counts.add(ch);
    }
    return counts;
}

TEST(Paris, FramesAndEstimateAt20And10) {
    // PARIS and the space: exactly 50 dots of 2880 frames at 20/20.
    EXPECT_EQ(total_frames(U"PARIS ", timing_for(20, 20), 48000), 50u * 2880u);
    // At 20/10 one frame more than 6 seconds' worth, the extra frame coming from rounding.
    EXPECT_EQ(total_frames(U"PARIS ", timing_for(20, 10), 48000), 6u * 48000u + 1u);

    EXPECT_NEAR(waiting_seconds(counts_of(U"PARIS "), 20, 20), 3.0, 1e-5);
    EXPECT_NEAR(waiting_seconds(counts_of(U"PARIS "), 20, 10), 6.0, 1e-5);
}

TEST(Estimate, EmptyAndSpacesAndUnknown) {
    EXPECT_EQ(waiting_seconds(SendCounts{}, 20, 20), 0.0);
    const Timing t = timing_for(20, 10);
    EXPECT_DOUBLE_EQ(waiting_seconds(counts_of(U"   "), 20, 10),
                     3 * static_cast<double>(t.word_gap - t.letter_gap));
    // Characters without a code count for nothing.
    EXPECT_EQ(counts_of(U"#\u00E9E"), counts_of(U"E"));
    EXPECT_EQ(counts_of(U"#"), SendCounts{});
}

TEST(CharUnits, CountsMarksAndInnerGaps) {
    // K = dash dot dash: 3 + 1 + 3 units of marks, 2 inner gaps.
    EXPECT_EQ(char_units(U'K'), 9u);
    EXPECT_EQ(char_units(U'E'), 1u);
    // $ has the longest code, ...-..-: 7 symbols, 2 dashes.
    EXPECT_EQ(char_units(U'$'), 17u);
    EXPECT_EQ(char_units(U' '), 0u);
    EXPECT_EQ(char_units(U'#'), 0u);
    EXPECT_EQ(char_units(char32_t{0x1F600}), 0u);
}

}  // namespace
}  // namespace clatterbox

namespace clatterbox {
namespace {

std::uint64_t sum_of(const std::vector<Element>& elements) {
    std::uint64_t sum = 0;
    for (const Element& e : elements) {
        sum += e.samples;
    }
    return sum;
}

// Weighting moves frames from each gap into the mark before it (or back): the item's length stays
// the frames of the unweighted one, 0 is those frames exactly, and no element drops below one.
TEST(BuildElements, WeightingMovesFramesBetweenMarkAndGap) {
    const struct {
        char32_t ch;
        int weighting;
        float wpm;
        std::uint32_t rate;
        std::vector<Element> expected;
    } cases[] = {
        // 20 wpm at 8000 Hz: a dot of 480 frames, 0.6 dot = 288 frames at 50.
        {U'A', 0, 20, 8000, {{0, 480, true}, {0, 480, false}, {1, 1440, true}, {1, 1440, false}}},
        {U'A', 50, 20, 8000, {{0, 768, true}, {0, 192, false}, {1, 1728, true}, {1, 1152, false}}},
        {U'A', -50, 20, 8000, {{0, 192, true}, {0, 768, false}, {1, 1152, true}, {1, 1728, false}}},
        {U'E', 25, 20, 8000, {{0, 624, true}, {0, 1296, false}}},
        // 50 wpm at 50 Hz: a dot of one frame and a letter gap of four, a shift of one. A gap or a
        // mark of one frame keeps it.
        {U'I', 50, 50, 50, {{0, 1, true}, {0, 1, false}, {1, 2, true}, {1, 3, false}}},
        {U'I', -50, 50, 50, {{0, 1, true}, {0, 1, false}, {1, 1, true}, {1, 4, false}}},
        // Only the gaps next to a mark: the space is as it was.
        {U' ', 50, 20, 8000, {{0, 1920, false}}},
    };
    for (const auto& c : cases) {
        const Timing t = timing_for(c.wpm, c.wpm);
        const std::vector<Element> weighted = build_elements(c.ch, t, c.rate, c.weighting);
        EXPECT_EQ(weighted, c.expected) << char(c.ch) << " at " << c.weighting;
        EXPECT_EQ(sum_of(weighted), sum_of(build_elements(c.ch, t, c.rate)))
            << char(c.ch) << " at " << c.weighting;
    }
    // A dot that is not a number, or so long that every element is the largest count, weights
    // nothing and wraps nothing.
    for (const float dot : {std::numeric_limits<float>::quiet_NaN(), 1e30f}) {
        const Timing t{dot, dot * 3, dot * 3, dot * 7};
        EXPECT_EQ(build_elements(U'A', t, 8000, 50), build_elements(U'A', t, 8000)) << dot;
    }
    // Unweighted is today's frames to the one, for every character at odd rates and speeds.
    for (char32_t ch = 0x20; ch < 0x60; ++ch) {
        for (const float wpm : {5.0f, 13.7f, 50.0f}) {
            const Timing t = timing_for(wpm, wpm * 0.6f);
            EXPECT_EQ(build_elements(ch, t, 44100, 0), build_elements(ch, t, 44100));
        }
    }
}

TEST(BuildElements, ProsignsHalfSpaceAndTune) {
    const Timing t = timing_for(20, 20);
    // <AR> is .-.-. with dot gaps inside and one letter gap at its end.
    EXPECT_EQ(build_elements(*make_prosign("AR"), t, 8000),
              (std::vector<Element>{{0, 480, true},
                                    {0, 480, false},
                                    {1, 1440, true},
                                    {1, 480, false},
                                    {2, 480, true},
                                    {2, 480, false},
                                    {3, 1440, true},
                                    {3, 480, false},
                                    {4, 480, true},
                                    {4, 1440, false}}));
    // The longest code fills the elements set aside, no more.
    EXPECT_EQ(build_elements(*make_prosign("000000"), t, 8000).size(), MAX_ELEMENTS);
    EXPECT_EQ(build_elements(HALF_SPACE, t, 8000), (std::vector<Element>{{0, 960, false}}));
    EXPECT_EQ(build_elements(tune_item(2), t, 8000, 50),
              (std::vector<Element>{{0, 16000, true}, {0, 1440, false}}));
    for (char32_t item : {speed_item(20), weighting_item(10), char32_t{SPEED_ITEM}}) {
        EXPECT_TRUE(build_elements(item, t, 8000).empty());
    }
    // Its units are those of one character: the estimate counts it as the Keyer keys it.
    EXPECT_EQ(char_units(*make_prosign("AR")), 13u);
    EXPECT_EQ(char_units(*make_prosign("HH")), 15u);
    EXPECT_EQ(char_units(HALF_SPACE), 0u);
    EXPECT_EQ(char_units(tune_item(3)), 0u);
}

}  // namespace
}  // namespace clatterbox
