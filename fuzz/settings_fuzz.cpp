// libFuzzer target for the settings reader: arbitrary bytes must never crash it, and every record
// it loads must survive being written and read again.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "app/settings.h"

namespace {

bool same_bits(float a, float b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

bool all_finite(const clatterbox::Settings& s) {
    return std::isfinite(s.wpm) && std::isfinite(s.effective_wpm) && std::isfinite(s.tone_hz) &&
           std::isfinite(s.volume);
}

[[noreturn]] void fail(const char* what, const std::string& text) {
    std::fprintf(stderr, "settings_fuzz: %s\nwritten text:\n%s\n", what, text.c_str());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto loaded = clatterbox::parse_settings(input);
    if (!loaded) {
        return 0;
    }
    const std::string text = clatterbox::settings_text(*loaded);
    const auto again = clatterbox::parse_settings(text);
    if (!all_finite(*loaded)) {
        // An infinity is written as null, and null makes the file invalid.
        if (again) {
            fail("a record with an infinity was written as a loadable file", text);
        }
        return 0;
    }
    if (!again) {
        fail("a loaded record was written as an invalid file", text);
    }
    // Bit for bit, so that the sign of a zero survives too.
    if (!(*again == *loaded) || !same_bits(again->wpm, loaded->wpm) ||
        !same_bits(again->effective_wpm, loaded->effective_wpm) ||
        !same_bits(again->tone_hz, loaded->tone_hz) || !same_bits(again->volume, loaded->volume)) {
        fail("a loaded record read back different", text);
    }
    return 0;
}
