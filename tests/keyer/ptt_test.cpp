// The Keyer's PTT: the lead before a transmission's first mark, the tail after its last mark,
// and the sound with PTT, which is the sound without it with the lead's silence inserted.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "keyer/keyer.h"
#include "keyer/keyer_probe.h"

namespace clatterbox {
namespace {

void enqueue(Keyer& k, std::u32string_view s) {
    k.enqueue(std::span(s.data(), s.size()));
}

// What happens before a frame is rendered, at a time in milliseconds from the start.
struct Step {
    double ms;
    enum class Do { Text, Pause, Stop } what;
    std::u32string text = U"";
};

struct Insert {  // silence that the lead inserts, where the plain Keyer stands then
    double at_ms;
    double length_ms;
};

struct Span {  // PTT on from `from_ms` up to (not including) `to_ms`
    double from_ms;
    double to_ms;
};

struct PttCase {
    const char* name;
    PttTiming timing;
    std::vector<Step> with_ptt;  // the steps for the Keyer with PTT
    std::vector<Step> plain;     // the same steps where the plain Keyer meets them
    std::vector<Insert> leads;
    std::vector<Span> on;
    double run_ms;
};

std::uint64_t frames(double ms, std::uint32_t rate) {
    return static_cast<std::uint64_t>(std::llround(ms * rate / 1000.0));
}

void apply(Keyer& k, const Step& s) {
    switch (s.what) {
        case Step::Do::Text:
            enqueue(k, s.text);
            break;
        case Step::Do::Pause:
            k.toggle_pause();
            break;
        case Step::Do::Stop:
            k.stop();
            break;
    }
}

// Renders `total` frames in calls that end at every step's frame (and at most `chunk` long),
// taking each step before its frame. Returns the samples; `ptt` gets ptt_on() after each call.
std::vector<float> run(Keyer& k, const std::vector<Step>& steps, std::uint64_t total,
                       std::uint64_t chunk, std::vector<bool>* ptt = nullptr) {
    std::vector<float> all;
    std::vector<float> out;
    std::size_t next = 0;
    for (std::uint64_t frame = 0; frame < total;) {
        while (next < steps.size() && frames(steps[next].ms, KeyerProbe::sample_rate(k)) == frame) {
            apply(k, steps[next++]);
        }
        std::uint64_t n = std::min(chunk, total - frame);
        if (next < steps.size()) {
            n = std::min(n, frames(steps[next].ms, KeyerProbe::sample_rate(k)) - frame);
        }
        out.assign(n, 99.0f);
        k.render(out, 1);
        all.insert(all.end(), out.begin(), out.end());
        if (ptt != nullptr) {
            ptt->push_back(k.ptt_on());
        }
        frame += n;
    }
    return all;
}

// At 20 wpm E is 240 ms (a 60 ms dot, a 180 ms letter gap), T 360 ms. Lead 50 ms, tail 200 ms.
const PttTiming TIMING{0.05f, 0.2f};
using D = Step::Do;

const PttCase CASES[] = {
    {"a lead before the first mark, the tail after its end",
     TIMING,
     {{100, D::Text, U"E"}},
     {{100, D::Text, U"E"}},
     {{100, 50}},
     {{100, 410}},
     900},
    {"text within the tail keeps PTT on with no new lead",
     TIMING,
     {{100, D::Text, U"E"}, {350, D::Text, U"T"}},
     {{100, D::Text, U"E"}, {300, D::Text, U"T"}},
     {{100, 50}},
     {{100, 770}},
     1100},
    {"text after the tail has a lead of its own",
     TIMING,
     {{100, D::Text, U"E"}, {690, D::Text, U"T"}},
     {{100, D::Text, U"E"}, {640, D::Text, U"T"}},
     {{100, 50}, {640, 50}},
     {{100, 410}, {690, 1120}},
     1600},
    {"a pause shorter than the tail",
     TIMING,
     {{100, D::Text, U"EE"}, {200, D::Pause}, {380, D::Pause}},
     {{100, D::Text, U"EE"}, {150, D::Pause}, {330, D::Pause}},
     {{100, 50}},
     {{100, 650}},
     1200},
    {"a pause longer than the tail: a new lead on resuming",
     TIMING,
     {{100, D::Text, U"EE"}, {200, D::Pause}, {640, D::Pause}},
     {{100, D::Text, U"EE"}, {150, D::Pause}, {590, D::Pause}},
     {{100, 50}, {590, 50}},
     {{100, 410}, {640, 950}},
     1400},
    {"a stop during a dash: the tail from the stop",
     TIMING,
     {{100, D::Text, U"T"}, {250, D::Stop}},
     {{100, D::Text, U"T"}, {200, D::Stop}},
     {{100, 50}},
     {{100, 450}},
     800},
    {"a stop during the lead ends it: nothing keyed, then the tail",
     TIMING,
     {{100, D::Text, U"T"}, {120, D::Stop}},
     {{100, D::Text, U"T"}, {100, D::Stop}},
     {{100, 20}},
     {{100, 320}},
     600},
    {"a tail of a whole letter gap and more: off after the last character's gap",
     PttTiming{0.05f, 0.3f},
     {{100, D::Text, U"EE"}},
     {{100, D::Text, U"EE"}},
     {{100, 50}},
     {{100, 750}},
     1000},
};

TEST(Ptt, IsTheSoundWithoutItWithTheLeadsSilenceInserted) {
    for (const std::uint32_t rate : {8000u, 48000u}) {
        for (const PttCase& c : CASES) {
            const std::string what = std::string(c.name) + " at " + std::to_string(rate) + " Hz";
            const std::uint64_t total = frames(c.run_ms, rate);
            Keyer plain(rate);
            std::uint64_t inserted = 0;
            for (const Insert& i : c.leads) {
                inserted += frames(i.length_ms, rate);
            }
            const std::vector<float> heard = run(plain, c.plain, total - inserted, 512);
            std::vector<float> want;
            std::uint64_t from = 0;
            for (const Insert& i : c.leads) {
                const std::uint64_t at = frames(i.at_ms, rate);
                want.insert(want.end(), heard.begin() + static_cast<std::ptrdiff_t>(from),
                            heard.begin() + static_cast<std::ptrdiff_t>(at));
                want.insert(want.end(), frames(i.length_ms, rate), 0.0f);
                from = at;
            }
            want.insert(want.end(), heard.begin() + static_cast<std::ptrdiff_t>(from), heard.end());

            // Frame by frame, to see PTT in every frame, and in long calls: the same sound.
            Keyer by_frame(rate);
            by_frame.set_ptt(c.timing);
            std::vector<bool> ptt;
            const std::vector<float> got = run(by_frame, c.with_ptt, total, 1, &ptt);
            Keyer by_call(rate);
            by_call.set_ptt(c.timing);
            EXPECT_EQ(run(by_call, c.with_ptt, total, 512), got) << what;

            ASSERT_EQ(got.size(), want.size()) << what;
            for (std::size_t f = 0; f < got.size(); ++f) {
                ASSERT_EQ(got[f], want[f]) << what << ", frame " << f;
            }
            for (std::uint64_t f = 0; f < total; ++f) {
                bool on = false;
                for (const Span& s : c.on) {
                    on = on || (f >= frames(s.from_ms, rate) && f < frames(s.to_ms, rate));
                }
                ASSERT_EQ(ptt[f], on) << what << ", frame " << f;
            }
            // The transmission is over: nothing waits and PTT is off.
            EXPECT_FALSE(by_frame.is_busy() || by_frame.ptt_on()) << what;
            EXPECT_EQ(by_frame.view(0).tape_tail, plain.view(0).tape_tail) << what;
        }
    }
}

// Renders one frame and says whether PTT is on in it and whether the key is down.
struct FrameState {
    bool ptt;
    bool key;
};
FrameState frame(Keyer& k) {
    float out[1];
    k.render(out, 1);
    return {k.ptt_on(), k.current() && k.current()->key_down};
}

TEST(Ptt, ANewTimingAppliesFromTheNextLeadAndNoneTurnsItOffAtOnce) {
    // 1000 Hz: one frame a millisecond. E is 240 frames: a 60-frame dot, a 180-frame gap.
    Keyer k(1000);
    k.set_ptt(PttTiming{0.01f, 0.02f});
    enqueue(k, U"E");
    for (int f = 0; f < 10; ++f) {
        ASSERT_TRUE(frame(k).ptt) << f;
        ASSERT_FALSE(k.current()) << "lead frame " << f;
    }
    ASSERT_TRUE(frame(k).key);
    // Set while on: this transmission keeps its 20-frame tail after the dot; the next one leads
    // by 30.
    k.set_ptt(PttTiming{0.03f, 0.1f});
    for (int f = 11; f < 10 + 60 + 20; ++f) {
        ASSERT_TRUE(frame(k).ptt) << f;
    }
    EXPECT_FALSE(frame(k).ptt);
    // The letter gap runs out off the air; the next text then leads by the new 30 frames.
    while (k.current()) {
        ASSERT_FALSE(frame(k).ptt);
    }
    enqueue(k, U"E");
    for (int f = 0; f < 30; ++f) {
        ASSERT_TRUE(frame(k).ptt) << f;
        ASSERT_FALSE(k.current()) << "lead frame " << f;
    }
    EXPECT_TRUE(frame(k).key);

    // None in the middle of a lead: PTT off at once, and the character starts in the next frame
    // as without PTT.
    k.stop();
    for (int f = 0; f < 200; ++f) {
        frame(k);
    }
    ASSERT_FALSE(k.ptt_on());
    enqueue(k, U"E");
    frame(k);
    ASSERT_TRUE(k.ptt_on());
    k.set_ptt(std::nullopt);
    EXPECT_FALSE(k.ptt_on());
    EXPECT_TRUE(frame(k).key);
    EXPECT_FALSE(k.ptt_on());
}

TEST(Ptt, TimingsOfNoFrameOrNotANumberAreNone) {
    // A lead and a tail that round to no frame, are negative or not a number: PTT from the first
    // mark, the character at once, and off within a frame of the mark's end.
    for (const PttTiming t : {PttTiming{0.0004f, 0.0f}, PttTiming{-1.0f, std::nanf("")}}) {
        Keyer k(1000);
        k.set_ptt(t);
        enqueue(k, U"E");
        ASSERT_TRUE(frame(k).key);
        for (int f = 1; f < 61; ++f) {
            ASSERT_TRUE(frame(k).ptt) << f;
        }
        EXPECT_FALSE(frame(k).ptt);
        EXPECT_TRUE(k.current());  // its letter gap goes on off the air
    }
}

TEST(Ptt, StopsAreCounted) {
    Keyer k(8000);
    EXPECT_EQ(k.stops(), 0u);
    k.stop();
    k.stop();
    EXPECT_EQ(k.stops(), 2u);
}

}  // namespace
}  // namespace clatterbox
