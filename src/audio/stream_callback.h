// The audio callback's state and body without SDL: one lock hold to render (shared with the
// silent clock), then the conversion to the device's samples and the repaint request outside it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "audio/locked_render.h"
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
};

// The audio callback's body, once per device buffer, on the audio thread. One hold of the
// Keyer's lock (render_locked) renders the buffer and reads is_busy; resizing, converting and the
// repaint request happen outside it. It allocates only while `scratch` is shorter than the buffer
// (the stream reserves twice the requested length beforehand), prints nothing and waits for
// nothing but the Keyer's lock; the `request_repaint` it calls must return as promptly.
template <class Sample>
void run_stream_callback(StreamCallbackState<Sample>& state, std::span<Sample> device) {
    const std::size_t n = device.size();
    state.scratch.resize(n);  // grows with zeros or shortens; the capacity stays
    const bool busy = render_locked(state.keyer, state.heard.get(), state.scratch, state.channels,
                                    HeardTimeline::Clock::now());
    for (std::size_t i = 0; i < n; ++i) {
        device[i] = state.convert(state.scratch[i]);
    }
    if ((busy || state.was_busy) && state.request_repaint && *state.request_repaint) {
        (*state.request_repaint)();
    }
    state.was_busy = busy;
}

}  // namespace clatterbox
