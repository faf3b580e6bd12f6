// The settings file: where it lives, the strict reader (nlohmann-json's SAX events, never a DOM)
// and the writer of its fixed eight-line text, which replaces the old file in one step.
#include "app/settings.h"

#include <array>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "app/platform_paths.h"

namespace clatterbox {

namespace {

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

}  // namespace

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

std::string format_setting_float(float value) {
    if (!std::isfinite(value)) {
        return "null";
    }
    // The longest plain text of a float is a sign, "0." and 45 decimals (the smallest
    // subnormals), or a sign and 39 digits (near FLT_MAX): 64 characters hold every one.
    std::array<char, 64> buffer{};
    const auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                                         std::chars_format::fixed);
    if (ec != std::errc{}) {
        return "null";  // unreachable with the buffer above; null at least reads as invalid
    }
    std::string text(buffer.data(), end);
    if (text.find('.') == std::string::npos) {
        text += ".0";
    }
    return text;
}

std::string settings_text(const Settings& settings) {
    auto flag = [](bool value) { return std::string(value ? "true" : "false"); };
    const std::array<std::string, FIELD_COUNT> values = {
        format_setting_float(settings.wpm),
        format_setting_float(settings.effective_wpm),
        flag(settings.farnsworth),
        format_setting_float(settings.tone_hz),
        format_setting_float(settings.volume),
        flag(settings.sound),
    };
    std::string text = "{\n";
    for (std::size_t field = 0; field < FIELD_COUNT; ++field) {
        text += "  \"";
        text += SETTINGS_KEYS[field];
        text += "\": ";
        text += values[field];
        text += field + 1 < FIELD_COUNT ? ",\n" : "\n";
    }
    text += "}";
    return text;
}

std::optional<std::filesystem::path> settings_path() {
    if (auto configured = config_path_from_environment()) {
        return configured;  // the file itself, even when empty
    }
    if (auto folder = user_settings_folder()) {
        return *folder / "settings.json";
    }
    return std::nullopt;
}

Settings load_settings() {
    try {
        const auto path = settings_path();
        if (!path) {
            return Settings{};
        }
        const auto text = read_small_file(*path, MAX_SETTINGS_FILE_BYTES);
        if (!text) {
            return Settings{};
        }
        return parse_settings(*text).value_or(Settings{});
    } catch (...) {
        return Settings{};  // allocation failure: the defaults, as for any unusable file
    }
}

void save_settings(const std::filesystem::path& path, const Settings& settings) {
    namespace fs = std::filesystem;
    // Distinguishes the temporary files of several saves within one process.
    static std::atomic<unsigned long> save_count{0};
    try {
        std::error_code ignored;
        fs::path target = path;
        // A settings file that is a symbolic link (a dotfile manager's, say) keeps its link: the
        // file it points to is the one replaced.
        if (fs::is_symlink(fs::symlink_status(target, ignored))) {
            std::error_code resolve_error;
            fs::path resolved = fs::weakly_canonical(target, resolve_error);
            if (!resolve_error) {
                target = std::move(resolved);
            }
        }
        if (!target.has_filename()) {
            return;  // an empty path or a folder's: no file can be written there
        }
        if (target.has_parent_path()) {
            fs::create_directories(target.parent_path(), ignored);  // failure: try the write anyway
        }
        // The new text goes to a fresh file beside the old one, which is replaced only once the
        // new one is complete on disk: a crash or a full disk never leaves a truncated file.
        fs::path tmp = target;
        tmp += ".tmp-" + std::to_string(current_process_id()) + "-" + std::to_string(save_count++);
        if (!write_new_file(tmp, settings_text(settings)) ||
            !replace_file_atomically(tmp, target)) {
            fs::remove(tmp, ignored);
        }
    } catch (...) {
        // Allocation failure: the write is skipped, silently, like every other failure here.
    }
}

}  // namespace clatterbox
