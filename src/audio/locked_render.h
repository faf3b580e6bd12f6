// The sound thread's one hold of the Keyer's lock, shared by the audio callback (once per device
// buffer) and the silent clock (once per run): render, mark what the window shows, read how it
// ends.
#pragma once

#include <cstddef>
#include <span>

#include "keyer/heard_time.h"
#include "keyer/keyer.h"

namespace clatterbox {

// What one locked render ends in: whether the Keyer is busy, whether it renders only silence
// until another operation changes it (Keyer::silent_until_changed), and whether the render
// marked a change the window shows in `heard` (without one: whether the Keyer was busy). The
// window learns from a frame after such a render when the change is heard, and draws the frame
// that shows it then; renders that mark nothing need no frame.
struct RenderEnd {
    bool busy = false;
    bool silent = false;
    bool changed = false;
};

// Takes the Keyer's lock once; renders `out` (interleaved frames of `channels` samples) through
// `heard` when there is one, marking the changes the window shows and stamping the render `now`
// (`after_rest`: the first after the output rested, HeardTimeline::render),
// or as one plain render when there is none; reads how it ends; releases the lock. Sound thread
// only (the audio callback or the silent clock). It allocates nothing, prints nothing and waits
// for nothing but the lock.
inline RenderEnd render_locked(const KeyerHandle& keyer, HeardTimeline* heard, std::span<float> out,
                               std::size_t channels, HeardTimeline::Clock::time_point now,
                               bool after_rest = false) noexcept {
    return keyer.with_lock([&](Keyer& k) noexcept {
        if (heard != nullptr) {
            const std::size_t marked = heard->changes_marked();
            heard->render(k, out, channels, now, after_rest);
            return RenderEnd{k.is_busy(), k.silent_until_changed(),
                             heard->changes_marked() != marked};
        }
        k.render(out, channels);
        return RenderEnd{k.is_busy(), k.silent_until_changed(), k.is_busy()};
    });
}

}  // namespace clatterbox
