// The heard timeline: rendering through it gives the very samples of plain render calls, and the
// window's copy turned back to the heard frame shows the key, the tape and the queue as they
// were when that frame was rendered.
#include "keyer/heard_time.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <string>
#include <vector>

#include "keyer/keyer_probe.h"

namespace clatterbox {
namespace {

using Clock = HeardTimeline::Clock;
constexpr std::uint32_t RATE = 8000;

Clock::time_point at_frame(double frame) {
    return Clock::time_point{} + std::chrono::duration_cast<Clock::duration>(
                                     std::chrono::duration<double>(frame / RATE + 1000.0));
}

void enqueue(Keyer& k, std::u32string_view text) {
    k.enqueue(std::span<const char32_t>(text.data(), text.size()));
}

// Renders `frames` frames in buffers of `buffer` frames, each stamped as handed over exactly when
// the previous buffers have been played out (a prompt output), and returns the samples.
std::vector<float> run(Keyer& k, HeardTimeline& heard, std::size_t frames, std::size_t buffer,
                       std::size_t channels = 1) {
    std::vector<float> all;
    std::vector<float> out(buffer * channels);
    for (std::size_t done = 0; done < frames; done += buffer) {
        heard.render(k, out, channels, at_frame(static_cast<double>(heard.frames_rendered())));
        all.insert(all.end(), out.begin(), out.end());
    }
    return all;
}

TEST(HeardTimeline, RendersTheSameSamplesAsPlainRenderCalls) {
    // Sending, pausing, stopping, a new speed and Farnsworth spacing, in buffers of several
    // lengths and widths, without and with PTT, against a twin Keyer rendered in plain calls of the
    // same buffers.
    struct Case {
        std::size_t buffer;
        std::size_t channels;
        bool ptt = false;  // with the lead and tail, which split the pieces too
    };
    for (const Case c : {Case{512, 2}, Case{1, 1}, Case{127, 1}, Case{441, 2}, Case{512, 2, true},
                         Case{1, 1, true}, Case{127, 1, true}}) {
        Keyer plain(48000);
        Keyer timed(48000);
        if (c.ptt) {
            plain.set_ptt(PttTiming{});
            timed.set_ptt(PttTiming{});
        }
        HeardTimeline heard(48000, 0.064);
        std::vector<float> a(c.buffer * c.channels);
        std::vector<float> b(c.buffer * c.channels);
        auto both = [&](auto&& change) {
            change(plain);
            change(timed);
        };
        both([](Keyer& k) {
            k.set_params(
                {.wpm = 30, .effective_wpm = 12, .tone_hz = 700, .volume = 0.7f, .sound = true});
            enqueue(k, U"PARIS 5?");
        });
        for (int i = 0; i < 3000; ++i) {
            if (i == 400)
                both([](Keyer& k) { k.toggle_pause(); });
            if (i == 700)
                both([](Keyer& k) { k.toggle_pause(); });
            if (i == 1200)
                both([](Keyer& k) { k.stop(); });
            if (i == 1300)
                both([](Keyer& k) {
                    k.set_params({.wpm = 50,
                                  .effective_wpm = 50,
                                  .tone_hz = 650,
                                  .volume = 1.0f,
                                  .sound = true});
                    enqueue(k, U"EM");
                });
            plain.render(a, c.channels);
            heard.render(timed, b, c.channels, at_frame(i));
            ASSERT_EQ(a, b) << "buffer " << i << " of " << c.buffer << " frames";
        }
        EXPECT_EQ(plain.current(), timed.current());
        EXPECT_EQ(plain.ptt_on(), timed.ptt_on());
        EXPECT_EQ(plain.tape_size(), timed.tape_size());
        EXPECT_EQ(KeyerProbe::phase(plain), KeyerProbe::phase(timed));
        EXPECT_EQ(KeyerProbe::envelope(plain), KeyerProbe::envelope(timed));
    }
}

TEST(HeardTimeline, TheKeyChangesAtTheHeardFrameOfItsEdge) {
    // E at 20 wpm and 8000 Hz, typed after 256 idle frames: keyed frames 256 to 735, then the
    // letter gap. With 800 frames (0.1 s) of latency the lamp lights when frame 256 is heard and
    // goes dark exactly when frame 736 is heard.
    Keyer k(RATE);
    HeardTimeline heard(RATE, 0.1);
    run(k, heard, 256, 256);
    enqueue(k, U"E");
    run(k, heard, 1024, 256);
    struct Row {
        double frame;  // heard at the instant this frame is heard
        bool lit;
    };
    for (const Row row : {Row{255, false}, Row{256, true}, Row{735, true}, Row{736, false}}) {
        // Each buffer is handed over at its first frame's instant, so the frame heard at the
        // instant of frame t is t + 256 - 800.
        const double instant = row.frame + 800 - 256;
        KeyerView view = k.view(0);
        heard.rewind(k, view, at_frame(instant));
        EXPECT_EQ(view.current.has_value() && view.current->key_down, row.lit)
            << "heard frame " << row.frame;
    }
}

TEST(HeardTimeline, CharactersFinishedSinceTheHeardFrameGoBackToTheQueue) {
    // ET: E ends at frame 1920 and T starts there. Rendered to frame 2048, heard at frame 100:
    // the window shows E keyed, nothing on the tape, T (and the queued N) waiting.
    Keyer k(RATE);
    HeardTimeline heard(RATE, 0.0);
    enqueue(k, U"ETN");
    run(k, heard, 2048, 256);
    KeyerView live = k.view(0);
    ASSERT_EQ(live.tape_tail, std::vector<char32_t>{U'E'});
    ASSERT_EQ(live.current->ch, U'T');
    // Without latency the frame heard at the instant of frame t is t + 256 (each buffer handed
    // over at its first frame's instant): frame 100 at the instant of frame -156.
    KeyerView view = k.view(0);
    const auto next = heard.rewind(k, view, at_frame(-156));
    EXPECT_TRUE(view.tape_tail.empty());
    ASSERT_TRUE(view.current.has_value());
    EXPECT_EQ(view.current->ch, U'E');
    EXPECT_TRUE(view.current->key_down);
    EXPECT_EQ(view.queued, (std::vector<char32_t>{U'T', U'N'}));
    // The next change heard is the end of E's dot at frame 480: 380 frames on.
    ASSERT_TRUE(next.has_value());
    EXPECT_NEAR(std::chrono::duration<double>(*next).count(), 380.0 / RATE, 1e-6);
}

TEST(HeardTimeline, AStopNotYetRenderedIsNotYetShown) {
    // Stop while T's dash sounds: the Keyer puts T on the tape at once, but nothing has been
    // rendered since, so the window still shows T keyed; after the next render it shows the
    // stop.
    Keyer k(RATE);
    HeardTimeline heard(RATE, 0.0);
    enqueue(k, U"TT");
    run(k, heard, 512, 256);
    k.stop();
    KeyerView view = k.view(0);
    heard.rewind(k, view, at_frame(1e9));
    ASSERT_TRUE(view.current.has_value());
    EXPECT_EQ(view.current->ch, U'T');
    EXPECT_TRUE(view.current->key_down);
    EXPECT_TRUE(view.tape_tail.empty());
    EXPECT_TRUE(view.queued.empty());

    run(k, heard, 256, 256);
    view = k.view(0);
    heard.rewind(k, view, at_frame(1e9));
    EXPECT_FALSE(view.current.has_value());
    EXPECT_EQ(view.tape_tail, std::vector<char32_t>{U'T'});
}

TEST(HeardTimeline, HeardFrameFollowsThePromptestStampAndNeverPassesTheRendered) {
    Keyer k(RATE);
    HeardTimeline heard(RATE, 0.05);  // 400 frames
    std::vector<float> out(256);
    // A prompt buffer, then one handed over 100 frames late: the late one does not pull the
    // heard frame back.
    heard.render(k, out, 1, at_frame(0));
    heard.render(k, out, 1, at_frame(356));
    EXPECT_EQ(heard.heard_frame(at_frame(500)), 500u - 400u + 256u);
    EXPECT_EQ(heard.heard_frame(at_frame(1e6)), 512u);
    EXPECT_EQ(heard.heard_frame(at_frame(-1e6)), 0u);
    // A new output without latency: the present is heard.
    heard.set_latency(0.0);
    heard.render(k, out, 1, at_frame(600));
    EXPECT_EQ(heard.heard_frame(at_frame(600)), 768u);
}

TEST(HeardTimeline, CallbacksDriftingBehindDoNotMoveTheHeardFrameUntilTheOutputLosesTime) {
    Keyer k(RATE);
    HeardTimeline heard(RATE, 0.0);
    constexpr std::size_t BUFFER = 64;
    std::vector<float> out(BUFFER);
    // Each callback a quarter frame later than the one before, 50 frames behind after 200 of
    // them: the server took the buffers unevenly, the output still plays as the first prompt
    // one said.
    double late = 0.0;
    for (int i = 0; i < 200; ++i, late += 0.25) {
        heard.render(k, out, 1, at_frame(static_cast<double>(heard.frames_rendered()) + late));
    }
    const double rendered = static_cast<double>(heard.frames_rendered());
    const double at = rendered - 2.0 * BUFFER;
    EXPECT_EQ(heard.heard_frame(at_frame(at)), static_cast<std::uint64_t>(at) + BUFFER);
    // Every callback from here on a buffer and a half behind: the output ran dry and plays that
    // much later. Until the recent stamps all say so, one late stretch is not believed.
    for (std::size_t i = 0; i + 1 < HeardTimeline::RECENT_STAMPS; ++i) {
        heard.render(k, out, 1, at_frame(static_cast<double>(heard.frames_rendered()) + 96.0));
    }
    const double then = static_cast<double>(heard.frames_rendered()) - 4.0 * BUFFER;
    EXPECT_EQ(heard.heard_frame(at_frame(then)), static_cast<std::uint64_t>(then) + BUFFER);
    heard.render(k, out, 1, at_frame(static_cast<double>(heard.frames_rendered()) + 96.0));
    const double now = static_cast<double>(heard.frames_rendered()) - 4.0 * BUFFER;
    EXPECT_EQ(heard.heard_frame(at_frame(now)), static_cast<std::uint64_t>(now) + BUFFER - 96u);
}

// An instant `d` seconds after another.
Clock::time_point plus(Clock::time_point t, double d) {
    return t + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(d));
}

double seconds_between(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

TEST(HeardTimeline, TheLinesChangeAtTheirFramesHeardPlusHalfTheRamp) {
    // E at 20 wpm and 8000 Hz with PTT (a 400-frame lead, a 1600-frame tail), typed after 256
    // idle frames: PTT on in frame 256, the dot keyed in frames 656 to 1135, the tail's last
    // frame 1600 frames after the dot's, 2735 (E's letter gap runs on to 2576). 800 frames (0.1 s)
    // of latency; each buffer handed over at its first frame's instant, so frame f is heard at the
    // instant of frame f + 800 - 256, and its change half a ramp (2.5 ms) later, where the envelope
    // passes half its level.
    Keyer k(RATE);
    k.set_ptt(PttTiming{});
    HeardTimeline heard(RATE, 0.1);
    run(k, heard, 256, 256);
    enqueue(k, U"E");
    run(k, heard, 4352, 256);
    ASSERT_EQ(heard.frames_rendered(), 4608u);
    ASSERT_FALSE(k.ptt_on());

    struct Change {
        std::uint64_t frame;
        LineState state;
    };
    const Change want[] = {
        {256, {false, true}}, {656, {true, true}}, {1136, {false, true}}, {2736, {false, false}}};
    const double half_ramp = RAMP_SECONDS / 2.0;
    // Follow the changes from the start as the keying thread does: wake at `next_at`, look again.
    Clock::time_point at = at_frame(0);
    LineOutlook seen = heard.line_at(at);
    EXPECT_EQ(seen.now, LineState{});
    EXPECT_FALSE(seen.starved);
    for (const Change& c : want) {
        const std::string what = "change at frame " + std::to_string(c.frame);
        ASSERT_TRUE(seen.next_at.has_value()) << what;
        EXPECT_EQ(seen.next, c.state) << what;
        const Clock::time_point due = plus(at_frame(c.frame + 800.0 - 256.0), half_ramp);
        EXPECT_LE(std::chrono::abs(*seen.next_at - due), std::chrono::microseconds(1)) << what;
        // Not a tick early: just before the instant the lines are as they were.
        const LineState before = heard.line_at(*seen.next_at - Clock::duration(1)).now;
        EXPECT_NE(before, c.state) << what;
        const Clock::time_point last = at;
        at = *seen.next_at;
        seen = heard.line_at(at);
        EXPECT_EQ(seen.now, c.state) << what;
        EXPECT_FALSE(seen.starved) << what;
        if (c.frame == 1136) {  // the dot keeps its 480 frames exactly
            EXPECT_NEAR(seconds_between(last, at), 480.0 / RATE, 2e-9);
        }
    }
    EXPECT_FALSE(seen.next_at.has_value());
    // The output has stalled once the last rendered frame is due to be heard.
    EXPECT_FALSE(heard.line_at(at_frame(4607 + 800 - 256)).starved);
    EXPECT_TRUE(heard.line_at(at_frame(4608 + 800 - 256)).starved);
}

TEST(HeardTimeline, NothingRenderedIsStarvedAndAStopLiftsTheKeyAtItsFrame) {
    HeardTimeline heard(RATE, 0.1);
    const LineOutlook fresh = heard.line_at(at_frame(0));
    EXPECT_TRUE(fresh.starved);
    EXPECT_EQ(fresh.now, LineState{});
    EXPECT_FALSE(fresh.next_at.has_value());
    // A stop while the key is down is heard as the key going up, and PTT stays on its tail.
    Keyer k(RATE);
    k.set_ptt(PttTiming{0.0f, 0.2f});
    enqueue(k, U"T");
    run(k, heard, 512, 256);
    k.stop();
    run(k, heard, 512, 256);
    LineOutlook seen = heard.line_at(at_frame(0));
    ASSERT_TRUE(seen.next_at.has_value());
    EXPECT_EQ(seen.next, (LineState{true, true}));
    seen = heard.line_at(*seen.next_at);
    ASSERT_TRUE(seen.next_at.has_value());
    EXPECT_EQ(seen.next, (LineState{false, true}));
    EXPECT_NEAR(seconds_between(heard.line_at(at_frame(0)).next_at.value(), *seen.next_at),
                512.0 / RATE, 2e-9);
}

TEST(HeardTimeline, AFreshStreamsBurstBeforeAStallDoesNotMoveTheFirstTransmission) {
    // A fresh stream as PulseAudio runs it: six buffers taken at once to fill its queue, then no
    // callback for 2 s while the server sets the stream up, then one a buffer's time apart. E at
    // 20 wpm with PTT is queued as the stream resumes, and its lines are followed as the keying
    // thread follows them (a read every 3 ms and at every change due; the lines only while
    // something is known to be heard). The lead (400 frames), the dot (480) and the tail (1600)
    // keep their lengths, and PTT comes on where the callbacks after the stall place it.
    Keyer k(RATE);
    k.set_ptt(PttTiming{});
    constexpr double LATENCY = 400.0;  // 0.05 s
    HeardTimeline heard(RATE, LATENCY / RATE);
    constexpr std::size_t BUFFER = 64;
    std::vector<float> out(BUFFER);
    for (int i = 0; i < 6; ++i) {
        heard.render(k, out, 1, at_frame(0));
    }
    enqueue(k, U"E");

    struct Edge {
        Clock::time_point at;
        LineState lines;
    };
    std::vector<Edge> edges;
    LineState lines;
    constexpr double RESUMED = 2.0 * RATE;
    Clock::time_point now = at_frame(RESUMED);
    for (int renders = 0; renders < 100;) {
        const Clock::time_point render_at =
            at_frame(RESUMED + static_cast<double>(renders) * BUFFER);
        if (now >= render_at) {
            heard.render(k, out, 1, render_at);
            ++renders;
        }
        const LineOutlook seen = heard.line_at(now);
        const LineState heard_now{seen.now.key_down && !seen.starved,
                                  seen.now.ptt && !seen.starved};
        if (heard_now != lines) {
            edges.push_back({now, heard_now});
            lines = heard_now;
        }
        Clock::time_point wake = std::min(
            at_frame(RESUMED + static_cast<double>(renders) * BUFFER),
            now + std::chrono::duration_cast<Clock::duration>(std::chrono::milliseconds(3)));
        if (!seen.starved && seen.next_at && *seen.next_at > now) {
            wake = std::min(wake, *seen.next_at);
        }
        now = wake;
    }

    const LineState want[] = {{false, true}, {true, true}, {false, true}, {false, false}};
    ASSERT_EQ(edges.size(), std::size(want));
    for (std::size_t i = 0; i < edges.size(); ++i) {
        EXPECT_EQ(edges[i].lines, want[i]) << "edge " << i;
    }
    const struct {
        const char* what;
        double seconds;
        double frames;
    } lengths[] = {
        {"lead", seconds_between(edges[0].at, edges[1].at), 400.0},
        {"dot", seconds_between(edges[1].at, edges[2].at), 480.0},
        {"tail", seconds_between(edges[2].at, edges[3].at), 1600.0},
    };
    for (const auto& l : lengths) {
        EXPECT_NEAR(l.seconds, l.frames / RATE, 1e-6) << l.what;
    }
    // The first callback after the stall handed its buffer over at RESUMED: its last frame is
    // heard LATENCY later, and PTT's frame, the first of that buffer, a buffer before that.
    EXPECT_NEAR(seconds_between(at_frame(RESUMED + LATENCY - BUFFER), edges[0].at),
                RAMP_SECONDS / 2.0, 1e-6);
}

TEST(HeardTimeline, AStallMidTransmissionRaisesNoLineAgainAtOnce) {
    // The same stall with T already rendered into the burst (PTT on, its lead under way): the
    // keying has let the lines go while the output starved, and the first callback after the
    // stall does not hand the frames before it back as heard.
    Keyer k(RATE);
    k.set_ptt(PttTiming{});
    HeardTimeline heard(RATE, 0.05);
    enqueue(k, U"T");
    std::vector<float> out(64);
    for (int i = 0; i < 6; ++i) {
        heard.render(k, out, 1, at_frame(0));
    }
    ASSERT_TRUE(heard.line_at(at_frame(100)).now.ptt);
    heard.render(k, out, 1, at_frame(2.0 * RATE));
    EXPECT_TRUE(heard.line_at(at_frame(2.0 * RATE)).starved);
}

TEST(HeardTimeline, AfterARestTheFirstBufferOpensWithSilenceAndIsPlacedAsADryOutputPlaysIt) {
    // A dry output as PulseAudio runs one after a rest: the first buffer handed over is heard
    // as it comes (DRY_PLAY_SECONDS); nine more are taken at once to refill the queue, then none
    // until it is down to its latency, then one a buffer's time apart. The first render opens
    // with REST_LEAD_SECONDS of silence (all of a shorter buffer), then the very samples of plain
    // renders; its first frame of the Keyer's is placed after both, and the burst does not move
    // it (by the burst's stamps it would be heard 50 ms early). Where the output plays it just
    // so, it stays there; where it plays it sooner, the renders at the pace move it there once
    // the refill's rule has run its RECENT_STAMPS renders.
    constexpr double LATENCY = 400.0;  // 0.05 s
    constexpr double LEAD = HeardTimeline::REST_LEAD_SECONDS * RATE;
    static_assert(LEAD > 32.0 && LEAD < 128.0);
    for (const std::size_t buffer : {std::size_t{128}, std::size_t{32}}) {
        const double lead = std::min(LEAD, static_cast<double>(buffer));
        const double model = HeardTimeline::DRY_PLAY_SECONDS * RATE + lead;
        for (const double delay : {model, model - 20.0}) {
            SCOPED_TRACE(testing::Message() << "buffer " << buffer << ", played "
                                            << (delay == model ? "as stamped" : "sooner"));
            Keyer k(RATE);
            Keyer plain(RATE);
            HeardTimeline heard(RATE, LATENCY / RATE);
            std::vector<float> out(buffer);
            for (int i = 0; i < 40; ++i) {
                heard.render(k, out, 1, at_frame(static_cast<double>(i * buffer)));
                plain.render(out, 1);
            }
            const double woken = 5.0 * RATE;
            const std::uint64_t first = heard.frames_rendered();
            enqueue(k, U"E");
            enqueue(plain, U"E");
            std::vector<float> after_rest;
            heard.render(k, out, 1, at_frame(woken), true);
            after_rest.insert(after_rest.end(), out.begin(), out.end());
            const Clock::time_point stamped = at_frame(woken + model);
            EXPECT_NEAR(seconds_between(stamped, heard.heard_at(first)), 0.0, 1e-6);
            for (int i = 1; i < 10; ++i) {
                heard.render(k, out, 1, at_frame(woken + 0.01 * i));
                after_rest.insert(after_rest.end(), out.begin(), out.end());
                EXPECT_NEAR(seconds_between(stamped, heard.heard_at(first)), 0.0, 1e-6)
                    << "burst render " << i;
            }
            const auto silent = static_cast<std::ptrdiff_t>(lead);
            EXPECT_TRUE(std::all_of(after_rest.begin(), after_rest.begin() + silent,
                                    [](float v) { return v == 0.0f; }));
            std::vector<float> want(after_rest.size() - static_cast<std::size_t>(silent));
            plain.render(want, 1);
            EXPECT_TRUE(std::equal(want.begin(), want.end(), after_rest.begin() + silent))
                << "the samples after the silence are not those of a plain render";
            // The last frame of the next render, the eleventh buffer's, is heard a latency after
            // it.
            const double paced =
                woken + delay + 11.0 * static_cast<double>(buffer) - lead - LATENCY;
            for (int i = 0; i < 60; ++i) {
                heard.render(k, out, 1, at_frame(paced + static_cast<double>(i * buffer)));
            }
            EXPECT_NEAR(seconds_between(at_frame(woken + delay), heard.heard_at(first)), 0.0, 1e-6);
        }
    }
}

}  // namespace
}  // namespace clatterbox
