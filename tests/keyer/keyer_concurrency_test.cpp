// Two threads on one Keyer through its handle, as in the program: one renders 512-frame chunks like
// the sound thread, the other types, takes back, stops, pauses, changes settings and takes views
// like the window thread. The Keyer's invariants must hold in every view. Run under
// ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include "keyer/keyer.h"
#include "keyer/keyer_probe.h"
#include "keyer/morse.h"

namespace clatterbox {
namespace {

bool sendable(char32_t ch) {
    return ch == U' ' || (morse_code(ch).has_value() && !(ch >= U'a' && ch <= U'z'));
}

// What the window could rely on in any view of a tape of `tape` characters: only sendable
// characters anywhere, a bounded tape, and a current character whose symbol lies within its code.
void check_view(const KeyerView& v, std::size_t tape, std::size_t& violations) {
    auto fail = [&](bool bad) { violations += bad ? 1 : 0; };
    fail(tape > TAPE_LIMIT);
    fail(v.tape_tail.size() > tape);
    for (char32_t ch : v.tape_tail) {
        fail(!sendable(ch));
    }
    for (char32_t ch : v.queued) {
        fail(!sendable(ch));
    }
    if (v.current) {
        fail(!sendable(v.current->ch));
        if (v.current->ch == U' ') {
            fail(v.current->symbol != 0 || v.current->key_down);
        } else {
            std::string_view code = *morse_code(v.current->ch);
            fail(v.current->symbol >= code.size());
            if (v.current->key_down) {
                fail(v.current->is_dash != (code[v.current->symbol] == '-'));
            }
        }
    }
}

TEST(KeyerConcurrency, RenderAgainstWindowOperations) {
    KeyerHandle handle = KeyerHandle::make(8000);
    // Start with a tape close to its limit, so that trims happen while the threads run.
    handle.with_lock([](Keyer& k) {
        k.set_params(
            {.wpm = 1e6f, .effective_wpm = 1e6f, .tone_hz = 650, .volume = 0.5f, .sound = true});
        std::vector<char32_t> many(TAPE_LIMIT - 500, U'E');
        k.enqueue(many);
        std::vector<float> out(2 * many.size() + 1);
        k.render(out, 1);
        k.set_params(
            {.wpm = 50, .effective_wpm = 50, .tone_hz = 650, .volume = 0.5f, .sound = true});
    });
    std::atomic<bool> done{false};
    std::atomic<std::size_t> render_violations{0};

    std::thread sound([handle, &done, &render_violations] {
        std::vector<float> out(512);
        while (!done.load(std::memory_order_relaxed)) {
            handle.with_lock([&](Keyer& k) {
                k.render(out, 1);
                // Checked under the same hold, the way the sound thread asks is_busy.
                bool bad =
                    k.tape_size() > TAPE_LIMIT ||
                    !(KeyerProbe::phase(k) >= 0.0f && KeyerProbe::phase(k) < 1.0f) ||
                    !(KeyerProbe::envelope(k) >= 0.0f && KeyerProbe::envelope(k) <= 1.0f) ||
                    (k.current() &&
                     KeyerProbe::element_index(k) >= KeyerProbe::elements(k).size()) ||
                    (k.is_busy() != (k.current().has_value() || k.queue_room() < QUEUE_LIMIT));
                render_violations += bad ? 1 : 0;
            });
            for (float v : out) {
                if (!(v >= -0.8f && v <= 0.8f)) {
                    ++render_violations;
                }
            }
            std::this_thread::yield();
        }
    });

    std::mt19937 rng(12345);
    const char* texts[] = {"cq cq de n0call",        "  paris  ",          "e", "73!",
                           "\xC3\xA9t\xC3\xA9 #1\n", "the quick brown fox"};
    std::size_t violations = 0;
    std::size_t views = 0;
    std::size_t max_tape = 0;
    std::size_t trims = 0;
    std::size_t last_tape = 0;
    KeyerView view;
    std::size_t tape = 0;  // the tape's length in the hold that took `view`
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(2500);
    // A few seconds, and at least a few hundred window frames however loaded the machine is.
    while (std::chrono::steady_clock::now() < end || views < 300) {
        const int action = static_cast<int>(rng() % 1000);
        handle.with_lock([&](Keyer& k) {
            if (action < 400) {
                // Typing, as one hold: take back, last_char, prepare_text, enqueue.
                k.take_back(rng() % 3);
                PreparedText p = prepare_text(texts[rng() % std::size(texts)], k.last_char());
                k.enqueue(p.chars);
            } else if (action < 500) {
                k.take_back(rng() % 10);
            } else if (action < 503) {
                k.stop();
            } else if (action < 553) {
                k.toggle_pause();
            } else if (action < 623) {
                // Half the time an absurd speed, so that the tape fills and trims in the run.
                const float wpm =
                    rng() % 2 == 0 ? 1e6f : 5.0f + static_cast<float>(rng() % 460) / 10.0f;
                k.set_params({.wpm = wpm,
                              .effective_wpm = wpm - static_cast<float>(rng() % 3),
                              .tone_hz = 300.0f + rng() % 900,
                              .volume = static_cast<float>(rng() % 101) / 100.0f,
                              .sound = rng() % 4 != 0});
            }
            tape = k.tape_size();
            k.view_into(rng() % 3 == 0 ? 0 : tape, view);
        });
        check_view(view, tape, violations);
        max_tape = std::max(max_tape, tape);
        trims += tape < last_tape ? 1 : 0;
        last_tape = tape;
        ++views;
        // Now and then a pile of characters, so the tape fills up and trims during the run.
        if (views % 1000 == 0) {
            handle.with_lock([](Keyer& k) {
                if (k.paused()) {
                    k.toggle_pause();
                }
                k.set_params({.wpm = 1e6f,
                              .effective_wpm = 1e6f,
                              .tone_hz = 650,
                              .volume = 0.5f,
                              .sound = true});
                std::vector<char32_t> many(5000, U'E');
                k.enqueue(many);
            });
        }
    }
    done = true;
    sound.join();

    EXPECT_EQ(violations, 0u);
    EXPECT_EQ(render_violations.load(), 0u);
    EXPECT_LE(max_tape, TAPE_LIMIT);
    RecordProperty("max_tape", static_cast<int>(max_tape));
    RecordProperty("views", static_cast<int>(views));
    RecordProperty("trims", static_cast<int>(trims));
}

}  // namespace
}  // namespace clatterbox
