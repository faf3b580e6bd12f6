// libFuzzer target for the settings reader: arbitrary bytes must never crash it, it must load what
// a second, independent reader (built on nlohmann-json) loads, and every record it loads must
// survive being written and read again.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include <array>
#include <charconv>
#include <limits>
#include <optional>
#include <system_error>

#include <nlohmann/json.hpp>

#include "settings/settings.h"

namespace {

// The reference: the earlier reader of the same format, built on nlohmann-json's SAX parser,
// kept here to check the streaming parser against. Its one intended difference: it refuses a
// lone surrogate escape anywhere, where the streaming parser accepts one inside a skipped value.
namespace reference {

using clatterbox::Settings;

// The keys in declaration order, which is also the order of the array form and of the written text.
constexpr std::array<std::string_view, 6> SETTINGS_KEYS = {
    "wpm", "effective_wpm", "farnsworth", "tone_hz", "volume", "sound",
};
constexpr std::size_t FIELD_COUNT = SETTINGS_KEYS.size();

// The smallest magnitude that rounds to infinity as a 32-bit float: FLT_MAX plus half its ulp.
constexpr double FLOAT_OVERFLOW_THRESHOLD = 0x1.ffffffp127;

float* float_field(Settings& settings, std::size_t field) {
    switch (field) {
        case 0:
            return &settings.wpm;
        case 1:
            return &settings.effective_wpm;
        case 3:
            return &settings.tone_hz;
        case 4:
            return &settings.volume;
        default:
            return nullptr;
    }
}

bool* flag_field(Settings& settings, std::size_t field) {
    switch (field) {
        case 2:
            return &settings.farnsworth;
        case 5:
            return &settings.sound;
        default:
            return nullptr;
    }
}

// Strict UTF-8 (RFC 3629): no overlong forms, no surrogates, nothing past U+10FFFF.
bool is_valid_utf8(std::string_view text) {
    std::size_t i = 0;
    const std::size_t n = text.size();
    while (i < n) {
        const auto lead = static_cast<unsigned char>(text[i]);
        if (lead < 0x80) {
            ++i;
            continue;
        }
        std::size_t length = 0;
        unsigned char low = 0x80;  // allowed range of the second byte
        unsigned char high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead == 0xE0) {
            length = 3;
            low = 0xA0;
        } else if ((lead >= 0xE1 && lead <= 0xEC) || lead == 0xEE || lead == 0xEF) {
            length = 3;
        } else if (lead == 0xED) {
            length = 3;
            high = 0x9F;
        } else if (lead == 0xF0) {
            length = 4;
            low = 0x90;
        } else if (lead >= 0xF1 && lead <= 0xF3) {
            length = 4;
        } else if (lead == 0xF4) {
            length = 4;
            high = 0x8F;
        } else {
            return false;
        }
        if (n - i < length) {
            return false;
        }
        const auto second = static_cast<unsigned char>(text[i + 1]);
        if (second < low || second > high) {
            return false;
        }
        for (std::size_t k = 2; k < length; ++k) {
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) {
                return false;
            }
        }
        i += length;
    }
    return true;
}

// Round to nearest, overflowing to infinity as IEEE 754 does, without the undefined behaviour of
// converting an out-of-range double with a cast.
float float_from_double(double value) {
    if (std::fabs(value) >= FLOAT_OVERFLOW_THRESHOLD) {
        constexpr float INF = std::numeric_limits<float>::infinity();
        return value > 0 ? INF : -INF;
    }
    return static_cast<float>(value);
}

// The 32-bit float nearest to a JSON number's text. Converting the text directly avoids the
// double rounding of text -> double -> float. `value` is the library's double for the same text,
// already known to be finite.
float float_from_number_text(double value, const std::string& text) {
    // The library hands over its token with the current C locale's decimal point in place of '.'
    // (it converts with strtod); from_chars wants '.' whatever the locale.
    std::string token = text;
    for (char& c : token) {
        const bool keep = (c >= '0' && c <= '9') || c == 'e' || c == 'E' || c == '+' || c == '-';
        if (!keep) {
            c = '.';
        }
    }
    float result = 0.0f;
    const char* const end = token.data() + token.size();
    const auto [ptr, ec] = std::from_chars(token.data(), end, result);
    if (ec == std::errc{} && ptr == end) {
        return result;
    }
    if (ec == std::errc::result_out_of_range) {
        // Beyond the float range: an infinity; below the smallest subnormal: a zero. Same sign.
        const float magnitude =
            std::fabs(value) >= 1.0 ? std::numeric_limits<float>::infinity() : 0.0f;
        return std::signbit(value) ? -magnitude : magnitude;
    }
    return float_from_double(value);
}

// Turns the parser's events into a Settings, refusing everything the file format does not allow.
// Holds only counters, never the values it skips: a million nested brackets cost nothing here,
// and the library's own parser keeps its nesting in a bit vector, not on the call stack.
class SettingsReader final : public nlohmann::json_sax<nlohmann::json> {
  public:
    bool succeeded() const { return top_ != Top::none && !failed_; }
    const Settings& settings() const { return settings_; }

    bool null() override { return scalar_kind(Kind::other); }
    bool boolean(bool value) override {
        const Slot slot = next_slot(Kind::flag);
        if (slot.field) {
            *flag_field(settings_, *slot.field) = value;
        }
        return slot.ok;
    }
    bool number_integer(number_integer_t value) override {
        return number(static_cast<float>(value));
    }
    bool number_unsigned(number_unsigned_t value) override {
        return number(static_cast<float>(value));
    }
    bool number_float(number_float_t value, const string_t& text) override {
        return number(float_from_number_text(value, text));
    }
    bool string(string_t&) override { return scalar_kind(Kind::other); }
    bool binary(binary_t&) override { return fail(); }

    bool start_object(std::size_t) override { return start(Top::object); }
    bool start_array(std::size_t) override { return start(Top::array); }
    bool end_object() override { return end(); }
    bool end_array() override { return end(); }

    bool key(string_t& key) override {
        if (depth_ != 1 || top_ != Top::object) {
            return true;  // a key inside a skipped value
        }
        pending_field_.reset();
        for (std::size_t field = 0; field < FIELD_COUNT; ++field) {
            if (key == SETTINGS_KEYS[field]) {
                if (seen_[field]) {
                    return fail();  // a known key twice
                }
                seen_[field] = true;
                pending_field_ = field;
            }
        }
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return fail();
    }

  private:
    enum class Top { none, object, array };
    enum class Kind { number, flag, other };

    // Where a value goes: into a field, nowhere (skipped), or the file is invalid.
    struct Slot {
        bool ok = true;
        std::optional<std::size_t> field;
    };

    bool fail() {
        failed_ = true;
        return false;
    }

    // Also marks the file invalid whenever the value has no place in it.
    Slot next_slot(Kind kind) {
        const Slot slot = place_value(kind);
        if (!slot.ok) {
            failed_ = true;
        }
        return slot;
    }

    Slot place_value(Kind kind) {
        if (depth_ == 0) {
            return {false, {}};  // a bare value at the top is not a settings record
        }
        if (depth_ > 1) {
            return {true, {}};  // inside a skipped value
        }
        std::optional<std::size_t> field;
        if (top_ == Top::object) {
            field = pending_field_;
        } else {
            if (array_index_ >= FIELD_COUNT) {
                return {false, {}};  // more than six elements
            }
            field = array_index_++;
        }
        if (!field) {
            return {true, {}};  // the value of an unknown key
        }
        const bool fits = (kind == Kind::number && float_field(settings_, *field) != nullptr) ||
                          (kind == Kind::flag && flag_field(settings_, *field) != nullptr);
        if (!fits) {
            return {false, {}};
        }
        return {true, field};
    }

    bool scalar_kind(Kind kind) { return next_slot(kind).ok; }

    bool number(float value) {
        const Slot slot = next_slot(Kind::number);
        if (slot.field) {
            *float_field(settings_, *slot.field) = value;
        }
        return slot.ok;
    }

    bool start(Top kind) {
        if (depth_ == 0) {
            top_ = kind;
            depth_ = 1;
            return true;
        }
        if (!next_slot(Kind::other).ok) {  // a container is never a field's value
            return false;
        }
        ++depth_;
        return true;
    }

    bool end() {
        --depth_;
        return true;
    }

    Settings settings_;
    Top top_ = Top::none;
    std::size_t depth_ = 0;  // containers open, the top one included
    std::array<bool, FIELD_COUNT> seen_{};
    std::optional<std::size_t> pending_field_;  // the field of the object key just read
    std::size_t array_index_ = 0;
    bool failed_ = false;
};

std::optional<Settings> parse_settings(std::string_view text) {
    if (!is_valid_utf8(text)) {
        return std::nullopt;
    }
    // The library skips a UTF-8 byte-order mark on its own; the file format does not allow one.
    if (text.substr(0, 3) == "\xEF\xBB\xBF") {
        return std::nullopt;
    }
    // The library takes a NUL byte for the end of its input, so "{...}\0anything" would pass.
    // No JSON text holds a raw NUL (inside strings it must be escaped): refuse it here.
    if (text.find('\0') != std::string_view::npos) {
        return std::nullopt;
    }
    SettingsReader reader;
    bool parsed = false;
    try {
        // strict: exactly one value with only white space after it; comments are not ignored.
        parsed = nlohmann::json::sax_parse(text.data(), text.data() + text.size(), &reader,
                                           nlohmann::json::input_format_t::json, true, false);
    } catch (...) {
        return std::nullopt;  // only allocation failures can land here
    }
    if (!parsed || !reader.succeeded()) {
        return std::nullopt;
    }
    return reader.settings();
}

}  // namespace reference

// Whether the text holds a surrogate escape ("\ud83d") anywhere: only then may the two readers
// disagree about its validity.
bool has_surrogate_escape(std::string_view text) {
    for (std::size_t i = 0; i + 2 < text.size(); ++i) {
        if (text[i] == '\\' && text[i + 1] == 'u' && (text[i + 2] == 'd' || text[i + 2] == 'D') &&
            i + 3 < text.size() &&
            std::string_view("89abcdefABCDEF").find(text[i + 3]) != std::string_view::npos) {
            return true;
        }
    }
    return false;
}

bool same_bits(float a, float b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

bool all_finite(const clatterbox::Settings& s) {
    return std::isfinite(s.wpm) && std::isfinite(s.effective_wpm) && std::isfinite(s.tone_hz) &&
           std::isfinite(s.volume);
}

[[noreturn]] void fail(const char* what, const std::string& text) {
    std::fprintf(stderr, "settings_fuzz: %s\ntext:\n%s\n", what, text.c_str());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto loaded = clatterbox::parse_settings(input);
    const auto expected = reference::parse_settings(input);
    if (expected && (!loaded || !(*loaded == *expected))) {
        fail("the reader did not load what the reference reader loads", std::string(input));
    }
    if (!expected && loaded && !has_surrogate_escape(input)) {
        fail("the reader loaded what the reference reader refuses", std::string(input));
    }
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
