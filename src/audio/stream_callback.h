// The audio callback's state and body without SDL: one lock hold to render, then the conversion
// to the device's samples and the repaint request outside the lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "audio/heard_time.h"
#include "audio/sound.h"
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

// The audio callback's body, once per device buffer, on the audio thread. One lock hold for
// render and is_busy; resizing, converting and the repaint request happen outside it. It
// allocates only while `scratch` is shorter than the buffer, prints nothing and never waits
// except for the Keyer's lock.
template <class Sample>
void run_stream_callback(StreamCallbackState<Sample>& state, std::span<Sample> device) {
    const std::size_t n = device.size();
    state.scratch.resize(n);  // grows with zeros or shortens; the capacity stays
    std::span<float> scratch(state.scratch);
    const auto now = HeardTimeline::Clock::now();
    const bool busy = state.keyer.with_lock([&](Keyer& keyer) noexcept {
        if (state.heard) {
            state.heard->render(keyer, scratch, state.channels, now);
        } else {
            keyer.render(scratch, state.channels);
        }
        return keyer.is_busy();
    });
    for (std::size_t i = 0; i < n; ++i) {
        device[i] = state.convert(scratch[i]);
    }
    if ((busy || state.was_busy) && state.request_repaint && *state.request_repaint) {
        (*state.request_repaint)();
    }
    state.was_busy = busy;
}

}  // namespace clatterbox
