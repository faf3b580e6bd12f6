// The sample sequencer: frame-exact keying of E, chunking invariance, channels, levels, sound off,
// stop and pause fades, pitch changes, and a pitch that is not finite.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "keyer/keyer.h"
#include "keyer/keyer_probe.h"

namespace clatterbox {
namespace {

// Everything render may change, for comparing two Keyers.
struct State {
    // A snapshot taken with view(0); expect_same_state compares its tape_tail, current and queued.
    KeyerView view;
    std::vector<Element> elements;
    std::uint64_t element_index;
    // Counts frames, not samples: a stereo frame takes one off, just as a mono frame does.
    std::uint64_t samples_left;
    // Position within the tone's cycle, from 0 up to but not including 1.
    float phase;
    // Level of the keying ramp, from 0 to 1. At 8000 frames per second it moves by 0.025 a frame,
    // so a full rise or fall takes about 40 frames.
    float envelope;
};

State state_of(const Keyer& k) {
    return {k.view(0),        KeyerProbe::elements(k), KeyerProbe::element_index(k),
            k.samples_left(), KeyerProbe::phase(k),    KeyerProbe::envelope(k)};
}

// Floats are compared for equality, not within a tolerance: both Keyers must have gone through the
// same arithmetic in the same order. A rounding difference in phase or envelope fails here even if
// nobody could hear it.
void expect_same_state(const Keyer& a, const Keyer& b, const std::string& what) {
    State x = state_of(a);
    State y = state_of(b);
    EXPECT_EQ(x.view.tape_tail, y.view.tape_tail) << what;
    EXPECT_EQ(x.view.current, y.view.current) << what;
    EXPECT_EQ(x.view.queued, y.view.queued) << what;
    EXPECT_EQ(x.elements, y.elements) << what;
    EXPECT_EQ(x.element_index, y.element_index) << what;
    EXPECT_EQ(x.samples_left, y.samples_left) << what;
    EXPECT_EQ(x.phase, y.phase) << what;
    EXPECT_EQ(x.envelope, y.envelope) << what;
}

void enqueue(Keyer& k, std::u32string_view s) {
    k.enqueue(std::span(s.data(), s.size()));
}

std::vector<float> render(Keyer& k, std::size_t frames, std::size_t channels = 1) {
    // Prefilled with 99, far above any level the Keyer produces, so a sample that render leaves
    // unwritten stands out. With 0 channels the buffer still gets one sample per frame; otherwise
    // it would be empty and test nothing.
    std::vector<float> out(frames * (channels == 0 ? 1 : channels), 99.0f);
    k.render(out, channels);
    return out;
}

TEST(Render, EAt8000FrameByFrame) {
    Keyer k(8000);
    enqueue(k, U"E");
    // At the default speed E is a dot of 480 frames and a letter gap of 1440, 1920 in all; the
    // last 80 frames run idle.
    for (std::size_t frame = 0; frame < 2000; ++frame) {
        float sample = render(k, 1)[0];
        const float env = KeyerProbe::envelope(k);
        const std::string at = "frame " + std::to_string(frame);
        if (frame == 0) {
            // The ramp moves before the envelope is read: 5 ms at 8000 is 40 frames, and frame 0
            // has already taken one step of 1/40.
            EXPECT_EQ(env, 0.025f) << at;
            ASSERT_TRUE(k.current().has_value());
            EXPECT_EQ(*k.current(), (CurrentChar{U'E', 0, true, false})) << at;
        }
        // Frame 39 takes the fortieth step and is still expected below 1, because forty float
        // additions of 0.025 need not add up to exactly 1. Frame 40 must then land on 1 itself.
        if (frame < 40) {
            EXPECT_LT(env, 1.0f) << at;
        } else if (frame < 480) {
            EXPECT_EQ(env, 1.0f) << at;
        } else if (frame < 520) {
            EXPECT_GT(env, 0.0f) << at;  // the tone reaches 5 ms into the gap
        } else {
            EXPECT_EQ(env, 0.0f) << at;
            EXPECT_EQ(sample, 0.0f) << at;
        }
        if (frame == 480) {
            EXPECT_FALSE(k.current()->key_down) << at;  // the letter gap has begun
        }
        // E reaches the tape in frame 1920 and the Keyer falls idle.
        EXPECT_EQ(k.tape_size(), frame >= 1920 ? 1u : 0u) << at;
        // The last frame of the gap is 1919. The finished character is put away only when another
        // frame is asked for, so the Keyer still counts as busy after 1919.
        EXPECT_EQ(k.is_busy(), frame < 1920) << at;
        EXPECT_LE(std::fabs(sample), 0.2f) << at;
        EXPECT_GE(KeyerProbe::phase(k), 0.0f) << at;
        EXPECT_LT(KeyerProbe::phase(k), 1.0f) << at;
    }
}

TEST(Render, SineAtThePitchWhileTheKeyIsDown) {
    // At full envelope the samples trace gain * sin(2 pi f t): the peak is the gain and the
    // sign changes twice per cycle (650 Hz at 8000 frames per second over a 1440-frame dash).
    Keyer k(8000);
    k.set_params({.wpm = 20, .effective_wpm = 20, .tone_hz = 650, .volume = 1.0f, .sound = true});
    enqueue(k, U"T");
    std::vector<float> out = render(k, 1440);
    float peak = 0;
    int crossings = 0;
    // The envelope is full from frame 40 on. Starting at 41 keeps the previous sample, out[i - 1],
    // at full level too.
    for (std::size_t i = 41; i < out.size(); ++i) {
        peak = std::max(peak, std::fabs(out[i]));
        // Adds 1 when two neighbouring samples lie on different sides of zero.
        crossings += (out[i - 1] < 0) != (out[i] < 0);
    }
    EXPECT_NEAR(peak, 0.8f, 0.002f);
    // 1399 frames at 1300 crossings per second come to about 227.3; the tolerance of 2 allows for
    // the partial cycles at both ends.
    const double expected = 2.0 * 650.0 * (1440 - 41) / 8000.0;
    EXPECT_NEAR(crossings, expected, 2.0);
}

TEST(Render, ChunkSizesGiveIdenticalSamplesAndState) {
    const std::u32string text = U"PARIS K? 73";
    for (std::size_t channels : {1u, 2u}) {
        Keyer whole(8000);
        whole.set_params(
            {.wpm = 25, .effective_wpm = 12, .tone_hz = 700, .volume = 0.7f, .sound = true});
        enqueue(whole, text);
        // 7.5 seconds of a text that takes over 10 at these speeds, so rendering stops before the
        // final 73 is keyed. The states compared below therefore still hold a current item and a
        // queue, not just an idle Keyer.
        const std::size_t frames = 60000;
        std::vector<float> expected = render(whole, frames, channels);
        // 127 does not divide the element lengths or the total, so its calls end in the middle of
        // ramps and elements, and its last call is a short one of 56 frames.
        for (std::size_t chunk : {1u, 16u, 127u, 512u}) {
            Keyer k(8000);
            k.set_params(
                {.wpm = 25, .effective_wpm = 12, .tone_hz = 700, .volume = 0.7f, .sound = true});
            enqueue(k, text);
            std::vector<float> got;
            for (std::size_t done = 0; done < frames; done += chunk) {
                std::vector<float> part = render(k, std::min(chunk, frames - done), channels);
                got.insert(got.end(), part.begin(), part.end());
            }
            const std::string what =
                "chunk " + std::to_string(chunk) + ", channels " + std::to_string(channels);
            // Exact equality of every sample: nothing in render may be rounded or restarted per
            // call.
            EXPECT_EQ(got, expected) << what;
            expect_same_state(k, whole, what);
        }
    }
}

TEST(Render, EveryChannelOfAFrameCarriesTheSameValue) {
    Keyer mono(8000), stereo(8000), zero(8000), partial(8000);
    for (Keyer* k : {&mono, &stereo, &zero, &partial}) {
        enqueue(*k, U"KE");
    }
    std::vector<float> m = render(mono, 3000, 1);
    std::vector<float> s = render(stereo, 3000, 2);
    std::vector<float> z = render(zero, 3000, 0);  // 0 channels behaves as 1
    EXPECT_EQ(z, m);
    for (std::size_t i = 0; i < 3000; ++i) {
        ASSERT_EQ(s[2 * i], m[i]) << "frame " << i;
        ASSERT_EQ(s[2 * i + 1], m[i]) << "frame " << i;
    }
    expect_same_state(stereo, mono, "stereo vs mono");

    // 7 samples of 3 channels: two whole frames and one shorter frame, still one step.
    Keyer twin(8000);
    enqueue(twin, U"KE");
    render(twin, 3000);
    std::vector<float> buf(7, 99.0f);
    // Frame 3000 lies inside K's last dash, frames 2880 to 4319, at full envelope. The next frames
    // carry a tone, so a swapped or missing sample shows.
    render(partial, 3000);
    partial.render(buf, 3);
    std::vector<float> steps = render(twin, 3);
    // The seventh sample starts a third frame. It gets that frame's value, and phase, envelope and
    // samples_left move on by a whole frame, as in twin.
    EXPECT_EQ(buf, (std::vector<float>{steps[0], steps[0], steps[0], steps[1], steps[1], steps[1],
                                       steps[2]}));
    expect_same_state(partial, twin, "short last frame");
}

TEST(Render, EmptyBufferChangesNothing) {
    Keyer a(8000), b(8000);
    enqueue(a, U"AB");
    enqueue(b, U"AB");
    render(a, 100);
    render(b, 100);
    std::vector<float> none;
    a.render(none, 2);
    expect_same_state(a, b, "after an empty buffer");
}

TEST(Render, LevelsStayWithinTheGain) {
    struct Row {
        float volume;
        float limit;
    };
    // The level follows the square of the volume: 0.8 * 1.0 * 1.0 = 0.8 and 0.8 * 0.5 * 0.5 = 0.2.
    for (Row row : {Row{1.0f, 0.8f}, Row{0.5f, 0.2f}, Row{0.0f, 0.0f}}) {
        Keyer k(48000);
        k.set_params(
            {.wpm = 20, .effective_wpm = 20, .tone_hz = 1000, .volume = row.volume, .sound = true});
        enqueue(k, U"0T0");
        float peak = 0;
        // The text lasts 3 seconds at 20 wpm, so 6 seconds hold every ramp, every gap and the idle
        // time after it.
        for (float v : render(k, 48000 * 6, 2)) {
            peak = std::max(peak, std::fabs(v));
        }
        EXPECT_LE(peak, row.limit) << "volume " << row.volume;
        // The lower bound keeps a Keyer that is too quiet from passing. At volume 0 both bounds
        // are 0, so the output must be exactly silent.
        EXPECT_GE(peak, row.limit * 0.99f) << "volume " << row.volume;
    }
}

TEST(Render, SoundOffIsSilentWithTheSameTiming) {
    Keyer on(8000), off(8000);
    // Everything but the sound matches the timing the other Keyer has by default, so the two can
    // be compared chunk by chunk.
    off.set_params(
        {.wpm = 20, .effective_wpm = 20, .tone_hz = 650, .volume = 0.5f, .sound = false});
    enqueue(on, U"HI E");
    enqueue(off, U"HI E");
    for (int chunk = 0; chunk < 100; ++chunk) {
        render(on, 512);
        for (float v : render(off, 512)) {
            ASSERT_EQ(v, 0.0f);
        }
        ASSERT_EQ(off.view(0).tape_tail, on.view(0).tape_tail) << "chunk " << chunk;
        ASSERT_EQ(off.current(), on.current()) << "chunk " << chunk;
        // The envelope keeps moving with the sound off; only the output is silenced.
        ASSERT_EQ(KeyerProbe::envelope(off), KeyerProbe::envelope(on)) << "chunk " << chunk;
    }
    // H, I, the space and E: a space goes to the tape like a letter. The whole text takes 11520
    // frames, well within the 51200 rendered.
    EXPECT_EQ(off.tape_size(), 4u);
}

TEST(Render, NextCharacterStartsInTheFrameTheFirstReachesTheTape) {
    Keyer k(8000);
    enqueue(k, U"ET");
    render(k, 1920);  // all of E: 480 keyed, 1440 gap
    EXPECT_EQ(k.tape_size(), 0u);
    EXPECT_EQ(k.current()->ch, U'E');
    render(k, 1);
    EXPECT_EQ(k.tape_size(), 1u);
    ASSERT_TRUE(k.current().has_value());
    EXPECT_EQ(*k.current(), (CurrentChar{U'T', 0, true, true}));
    // The frame that puts E away also plays the first frame of T, so no idle frame falls between
    // characters.
    EXPECT_EQ(k.samples_left(), 1440u - 1u);
    EXPECT_EQ(KeyerProbe::envelope(k), 0.025f);
}

TEST(Render, IsDashFollowsTheLastKeyedElement) {
    // K = dash dot dash: is_dash stays true through the gap after a dash, false after the dot.
    Keyer k(8000);
    enqueue(k, U"K");
    struct Row {
        std::size_t frames;  // rendered so far
        CurrentChar expected;
    };
    // Each row looks one frame into an element. The elements of K start at frames 0, 1440, 1920,
    // 2400, 2880 and 4320.
    const Row rows[] = {
        {1, {U'K', 0, true, true}},       // first dash
        {1441, {U'K', 0, false, true}},   // gap after the dash
        {1921, {U'K', 1, true, false}},   // the dot
        {2401, {U'K', 1, false, false}},  // gap after the dot
        {2881, {U'K', 2, true, true}},    // last dash
        {4321, {U'K', 2, false, true}},   // letter gap
    };
    std::size_t done = 0;
    for (const Row& row : rows) {
        render(k, row.frames - done);
        done = row.frames;
        ASSERT_TRUE(k.current().has_value());
        EXPECT_EQ(*k.current(), row.expected) << "after " << row.frames << " frames";
    }
}

TEST(Render, StopMidDashFadesWithin41Frames) {
    Keyer k(8000);
    enqueue(k, U"T");
    // Frame 700 is inside the 1440-frame dash and long past the rise, so the fade starts from full
    // level.
    render(k, 700);
    ASSERT_EQ(KeyerProbe::envelope(k), 1.0f);
    k.stop();
    float previous = KeyerProbe::envelope(k);
    for (std::size_t frame = 0; frame < 200; ++frame) {
        float sample = render(k, 1)[0];
        const float env = KeyerProbe::envelope(k);
        if (frame < 40) {
            EXPECT_LT(env, previous) << "frame " << frame << " after stop";  // a fade, no cut
            EXPECT_GT(env, 0.0f) << "frame " << frame << " after stop";
        } else {
            EXPECT_EQ(env, 0.0f) << "frame " << frame << " after stop";
            EXPECT_EQ(sample, 0.0f) << "frame " << frame << " after stop";
        }
        previous = env;
    }
    // The letter cut off by stop still goes to the tape.
    EXPECT_EQ(k.view(0).tape_tail, std::vector<char32_t>{U'T'});
}

TEST(Render, PauseDuringFirstFrameOfEPlaysItOutThenSilence) {
    Keyer k(8000);
    enqueue(k, U"EE");
    render(k, 1);
    k.toggle_pause();
    // With the frame before the pause this makes 1920, exactly the length of E. Its move to the
    // tape waits for the next frame, as without a pause.
    render(k, 1919);
    EXPECT_EQ(k.tape_size(), 0u);
    std::vector<float> held = render(k, 4000);
    EXPECT_EQ(k.tape_size(), 1u);
    EXPECT_EQ(k.view(0).queued_total, 1u);
    for (float v : held) {
        ASSERT_EQ(v, 0.0f);
    }
    k.toggle_pause();
    // One frame is enough to take the second E from the queue once the pause is lifted.
    render(k, 1);
    EXPECT_EQ(k.current()->ch, U'E');
}

TEST(Render, PitchChangeTakesEffectNextCallWithoutAPhaseJump) {
    Keyer k(8000);
    enqueue(k, U"T");
    render(k, 300);
    const float phase = KeyerProbe::phase(k);
    k.set_params({.wpm = 20, .effective_wpm = 20, .tone_hz = 1000, .volume = 0.5f, .sound = true});
    EXPECT_EQ(KeyerProbe::phase(k), phase);
    render(k, 1);
    // One frame advances the phase by pitch / rate, here 0.125 of a cycle, and trunc takes off
    // whole cycles. The new step is added to the old phase, which is what avoids a click.
    float expected = phase + 1000.0f / 8000.0f;
    expected -= std::trunc(expected);
    EXPECT_EQ(KeyerProbe::phase(k), expected);
}

TEST(Render, NonFinitePitchNeverLeavesThePhaseBroken) {
    // A pitch read from a damaged settings file may be infinite; the phase must stay in [0, 1)
    // so that a correct pitch set afterwards gives a proper tone again.
    for (float bad : {INFINITY, -INFINITY, NAN, -650.0f, 1e30f}) {
        Keyer k(8000);
        k.set_params(
            {.wpm = 20, .effective_wpm = 20, .tone_hz = bad, .volume = 1.0f, .sound = true});
        enqueue(k, U"TT");
        for (float v : render(k, 500)) {
            ASSERT_TRUE(std::isfinite(v)) << "pitch " << bad;
        }
        EXPECT_GE(KeyerProbe::phase(k), 0.0f) << "pitch " << bad;
        EXPECT_LT(KeyerProbe::phase(k), 1.0f) << "pitch " << bad;

        k.set_params(
            {.wpm = 20, .effective_wpm = 20, .tone_hz = 650, .volume = 1.0f, .sound = true});
        // 500 + 800 frames stay within the first dash of 1440, so the good pitch takes over from
        // whatever phase the bad one left, with no new character in between.
        std::vector<float> out = render(k, 800);
        float peak = 0;
        for (std::size_t i = 100; i < out.size(); ++i) {
            ASSERT_TRUE(std::isfinite(out[i])) << "pitch " << bad;
            peak = std::max(peak, std::fabs(out[i]));
        }
        EXPECT_NEAR(peak, 0.8f, 0.01f) << "pitch " << bad;
    }
}

TEST(Render, CharacterWithoutACodeIsSkipped) {
    // Only prepare_text fills the queue, so this cannot happen in the program; should such a
    // character arrive anyway it is skipped and the next character starts in the same frame.
    Keyer k(8000);
    const std::u32string text = {U'#', char32_t{0xE9}, U'E'};
    enqueue(k, text);
    // A single frame passes over both characters without a code and starts E, leaving the queue
    // empty.
    render(k, 1);
    ASSERT_TRUE(k.current().has_value());
    EXPECT_EQ(k.current()->ch, U'E');
    EXPECT_EQ(k.view(0).queued_total, 0u);
    render(k, 3000);
    // Skipped characters leave no trace on the tape.
    EXPECT_EQ(k.view(0).tape_tail, std::vector<char32_t>{U'E'});

    Keyer only(8000);
    const std::u32string bad = {U'#'};
    enqueue(only, bad);
    // With nothing left to key after the skip, the Keyer must end up idle and not wait on an empty
    // element list.
    render(only, 10);
    EXPECT_FALSE(only.is_busy());
    EXPECT_EQ(only.tape_size(), 0u);
}

}  // namespace
}  // namespace clatterbox
