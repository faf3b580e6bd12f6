// What tests read of the Keyer beyond its view and its samples: the rate and parameters in force,
// and the tone generator and element list whose invariants they check. Call with the lock held,
// as every Keyer operation.
#pragma once

#include <cstdint>
#include <vector>

#include "keyer/keyer.h"

namespace clatterbox {

struct KeyerProbe {
    static std::uint32_t sample_rate(const Keyer& k) noexcept { return k.sample_rate_; }
    static const KeyerParams& params(const Keyer& k) noexcept { return k.params_; }
    static float phase(const Keyer& k) noexcept { return k.phase_; }
    static float envelope(const Keyer& k) noexcept { return k.envelope_; }
    static const std::vector<Element>& elements(const Keyer& k) noexcept { return k.elements_; }
    static std::uint64_t element_index(const Keyer& k) noexcept { return k.element_index_; }
};

}  // namespace clatterbox
