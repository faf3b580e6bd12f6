// The audio callback's state and body without SDL: the rest when idle (audio/rest.h), one lock
// hold to render (shared with the silent clock), then the conversion to the device's samples and
// the repaint request outside it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "audio/locked_render.h"
#include "audio/rest.h"
#include "audio/sound.h"
#include "keyer/heard_time.h"
#include "keyer/keyer.h"

namespace clatterbox {

// Owned by the audio callback alone (one per stream); needs no lock.
template <class Sample>
struct StreamCallbackState {
    std::vector<float> scratch;  // keeps its capacity between callbacks
    KeyerHandle keyer;
    Sample (*convert)(float) noexcept = nullptr;
    std::shared_ptr<const RepaintRequest> request_repaint;
    std::uint16_t channels = 1;
    bool was_busy = false;
    // Guarded by the Keyer's lock; none renders without marking what the window should show.
    std::shared_ptr<HeardTimeline> heard;
    // The silence rendered so far; a default count never rests.
    RestCount rest;
    // Set (through rest_end) before the stream closes, whose closing waits for the callback to
    // return: from then on it never rests. Outlives the stream; none: the stream never rests.
    const std::atomic<bool>* closing = nullptr;
    // True while the callback rests, for the waits of the stream's owner; may be none.
    std::atomic<bool>* resting = nullptr;
};

// The audio callback's body, once per device buffer, on the audio thread. After REST_AFTER of
// silence it first rests (rest_while_silent) until the Keyer changes, `closing` is set or
// REST_HEARTBEAT passes, so that the buffer it then renders starts with whatever woke it: a rise
// from its first frame, nothing cut. One hold of the Keyer's lock (render_locked) renders the
// buffer and reads how it ends; resizing, converting and the repaint request happen outside it.
// It allocates only while `scratch` is shorter than the buffer (the stream reserves twice the
// requested length beforehand), prints nothing and waits for nothing but the rest and the
// Keyer's lock; the `request_repaint` it calls must return as promptly.
template <class Sample>
void run_stream_callback(StreamCallbackState<Sample>& state, std::span<Sample> device) {
    // Rested, woken or not: the device's queue ran dry meanwhile.
    const bool rested = state.closing != nullptr && state.rest.due();
    if (rested) {
        const std::atomic<bool>& closing = *state.closing;
        if (state.resting != nullptr) {
            state.resting->store(true, std::memory_order_release);
        }
        rest_while_silent(
            state.keyer, [&] { return closing.load(std::memory_order_acquire); }, REST_HEARTBEAT);
        if (state.resting != nullptr) {
            state.resting->store(false, std::memory_order_release);
        }
    }
    const std::size_t n = device.size();
    state.scratch.resize(n);  // grows with zeros or shortens; the capacity stays
    const RenderEnd end = render_locked(state.keyer, state.heard.get(), state.scratch,
                                        state.channels, HeardTimeline::Clock::now(), rested);
    for (std::size_t i = 0; i < n; ++i) {
        device[i] = state.convert(state.scratch[i]);
    }
    if ((end.changed || end.busy != state.was_busy) && state.request_repaint &&
        *state.request_repaint) {
        (*state.request_repaint)();
    }
    state.was_busy = end.busy;
    state.rest.rendered(n / (state.channels == 0 ? 1 : state.channels), end.silent);
}

}  // namespace clatterbox
