// The settings file: where it lives, its strict reader (a streaming JSON parser of its own, so a
// file of any size is read in a fixed amount of memory) and the writer of its text: eight lines
// (the braces and the six settings), nine when the file keeps a "listen" line.
#include "settings/settings.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <ostream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "keyer/utf8.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace clatterbox {

namespace {

// The keys in declaration order, which is also the order of the array form and of the written text.
constexpr std::array<std::string_view, 6> SETTINGS_KEYS = {
    "wpm", "effective_wpm", "farnsworth", "tone_hz", "volume", "sound",
};
constexpr std::size_t FIELD_COUNT = SETTINGS_KEYS.size();

// The key beside the six that makes the window listen for a logger (a "[ADDR:]PORT" string). The
// six settings are read as if it were any unknown key.
constexpr std::string_view LISTEN_KEY = "listen";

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

// Turns the parser's events into a Settings, refusing everything the file format does not allow.
// Holds only counters, never the values it skips.
class SettingsReader {
  public:
    bool succeeded() const { return top_ != Top::none && !failed_; }
    const Settings& settings() const { return settings_; }
    const std::optional<std::string>& listen() const { return listen_; }

    bool null() { return scalar_kind(Kind::other); }
    // `text` is the string's text only when wants_text() said so before it was read; cut short
    // when `complete` is false.
    bool string(std::string_view text, bool complete) {
        const bool listen = wants_text();
        if (!scalar_kind(Kind::other)) {
            return false;
        }
        if (listen) {
            // Only ASCII was kept: any other character (kept as 0x80) and a text too long for any
            // address become a '?', so the value stays invalid as an address and valid as text.
            listen_ = std::string(text);
            std::replace(listen_->begin(), listen_->end(), '\x80', '?');
            if (!complete) {
                *listen_ += '?';
            }
        }
        return true;
    }
    // Whether the string about to be read is the value of "listen" in the record itself.
    bool wants_text() const { return depth_ == 1 && top_ == Top::object && pending_listen_; }
    bool boolean(bool value) {
        const Slot slot = next_slot(Kind::flag);
        if (slot.field) {
            *flag_field(settings_, *slot.field) = value;
        }
        return slot.ok;
    }
    bool number(float value) {
        const Slot slot = next_slot(Kind::number);
        if (slot.field) {
            *float_field(settings_, *slot.field) = value;
        }
        return slot.ok;
    }

    bool start_object() { return start(Top::object); }
    bool start_array() { return start(Top::array); }
    bool end() {
        --depth_;
        return true;
    }

    // `name` is the key's text, cut short when `complete` is false (then it is no known key).
    bool key(std::string_view name, bool complete) {
        if (depth_ != 1 || top_ != Top::object) {
            return true;  // a key inside a skipped value
        }
        pending_field_.reset();
        pending_listen_ = complete && name == LISTEN_KEY;
        for (std::size_t field = 0; complete && field < FIELD_COUNT; ++field) {
            if (name == SETTINGS_KEYS[field]) {
                if (seen_[field]) {
                    return fail();  // a known key twice
                }
                seen_[field] = true;
                pending_field_ = field;
            }
        }
        return true;
    }

    // Whether a key read now is one of the record's (not one inside a skipped value).
    bool at_record_key() const { return depth_ == 1 && top_ == Top::object; }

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

    Settings settings_;
    Top top_ = Top::none;
    std::size_t depth_ = 0;  // containers open, the top one included
    std::array<bool, FIELD_COUNT> seen_{};
    std::optional<std::size_t> pending_field_;  // the field of the object key just read
    bool pending_listen_ = false;               // the object key just read is "listen"
    std::optional<std::string> listen_;
    std::size_t array_index_ = 0;
    bool failed_ = false;
};

// The bytes of a text in memory, or of a file read a piece at a time.
class ByteSource {
  public:
    static constexpr int END = -1;

    explicit ByteSource(std::string_view text)
        : next_(text.data()), end_(text.data() + text.size()) {}
    explicit ByteSource(FileReader& file) : file_(&file), buffer_(FILE_PIECE_BYTES) {}

    int peek() {
        if (next_ == end_ && !refill()) {
            return END;
        }
        return static_cast<unsigned char>(*next_);
    }
    int get() {
        const int c = peek();
        if (c != END) {
            ++next_;
        }
        return c;
    }
    bool read_failed() const { return read_failed_; }

  private:
    static constexpr std::size_t FILE_PIECE_BYTES = 64u << 10;

    bool refill() {
        if (file_ == nullptr || read_failed_) {
            return false;
        }
        const auto got = file_->read(buffer_.data(), buffer_.size());
        if (!got) {
            read_failed_ = true;
            return false;
        }
        next_ = buffer_.data();
        end_ = next_ + *got;
        return *got != 0;
    }

    const char* next_ = nullptr;
    const char* end_ = nullptr;
    FileReader* file_ = nullptr;
    std::vector<char> buffer_;
    bool read_failed_ = false;
};

bool is_digit(int c) {
    return c >= '0' && c <= '9';
}

int hex_value(int c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// A JSON number of any length, kept as at most SIGNIFICANT_DIGITS leading digits (plus one nonzero
// digit standing for any nonzero digits dropped after them) and a power of ten: enough for the
// nearest double and the nearest float to come out exactly as from the full text, since no number
// halfway between two doubles has more than 767 significant digits.
class NumberText {
  public:
    void clear() {
        digits_.clear();
        negative_ = false;
        dropped_nonzero_ = false;
        scale_ = 0;
    }
    void set_negative() { negative_ = true; }
    void integer_digit(int c) {
        if (digits_.empty() && c == '0') {
            return;  // the lone zero of "0" or "0.5"
        }
        if (digits_.size() < SIGNIFICANT_DIGITS) {
            digits_.push_back(static_cast<char>(c));
        } else {
            ++scale_;
            dropped_nonzero_ = dropped_nonzero_ || c != '0';
        }
    }
    void fraction_digit(int c) {
        if (digits_.empty() && c == '0') {
            --scale_;  // a leading zero of the fraction
        } else if (digits_.size() < SIGNIFICANT_DIGITS) {
            digits_.push_back(static_cast<char>(c));
            --scale_;
        } else {
            dropped_nonzero_ = dropped_nonzero_ || c != '0';
        }
    }
    void exponent(std::int64_t power) { scale_ += power; }

    // The nearest float, or none when the number is beyond the range of a double (as an exact
    // reader of doubles would refuse it). Beyond the float range: an infinity; below the
    // smallest subnormal: a zero; in either case with the number's sign.
    std::optional<float> to_float() {
        const float sign = negative_ ? -1.0f : 1.0f;
        if (digits_.empty()) {
            return sign * 0.0f;
        }
        std::int64_t scale = scale_;
        if (dropped_nonzero_) {
            digits_.push_back('1');
            --scale;
        }
        // Past these powers every number overflows or underflows both types; clamping keeps the
        // text short and the exponent within what the converter reads.
        scale = std::clamp<std::int64_t>(scale, -100'000, 100'000);
        // The number lies in [10^(magnitude - 1), 10^magnitude).
        const std::int64_t magnitude = static_cast<std::int64_t>(digits_.size()) + scale;
        std::string text = negative_ ? "-" : "";
        text += digits_;
        text += 'e';
        text += std::to_string(scale);
        const char* const first = text.data();
        const char* const last = text.data() + text.size();
        double as_double = 0.0;
        if (std::from_chars(first, last, as_double).ec == std::errc::result_out_of_range &&
            magnitude > 0) {
            return std::nullopt;
        }
        float result = 0.0f;
        const auto [ptr, ec] = std::from_chars(first, last, result);
        if (ec == std::errc::result_out_of_range) {
            return sign * (magnitude > 0 ? std::numeric_limits<float>::infinity() : 0.0f);
        }
        if (ec != std::errc{} || ptr != last) {
            return std::nullopt;  // cannot happen: the text was built from checked digits
        }
        return result;
    }

  private:
    static constexpr std::size_t SIGNIFICANT_DIGITS = 800;

    std::string digits_;  // without leading zeros; empty for a zero
    bool negative_ = false;
    bool dropped_nonzero_ = false;
    std::int64_t scale_ = 0;  // the number is digits_ times ten to this power
};

// Strict RFC 8259 JSON, read byte by byte into a SettingsReader. Iterative, so nesting costs one
// bit per level rather than stack; strings and numbers are checked but never kept whole.
class SettingsParser {
  public:
    SettingsParser(ByteSource& in, SettingsReader& out) : in_(in), out_(out) {}

    bool parse() {
        skip_whitespace();
        const int first = in_.peek();
        if (first != '{' && first != '[') {
            return false;  // no other value at the top is a settings record
        }
        bool need_value = true;
        for (;;) {
            if (need_value) {
                skip_whitespace();
                const int c = in_.get();
                if (c == '{' || c == '[') {
                    const bool object = c == '{';
                    if (!(object ? out_.start_object() : out_.start_array())) {
                        return false;
                    }
                    push(object);
                    skip_whitespace();
                    if (in_.peek() == (object ? '}' : ']')) {
                        in_.get();
                        pop();
                    } else if (object && !parse_member_key()) {
                        return false;
                    } else {
                        continue;  // the first member's value
                    }
                } else if (!parse_scalar(c)) {
                    return false;
                }
            }
            // After a value: the end of the text, the next member, or the end of a container.
            need_value = false;
            if (depth_ == 0) {
                break;
            }
            skip_whitespace();
            const int c = in_.get();
            if (c == ',') {
                if (top_is_object() && !parse_member_key()) {
                    return false;
                }
                need_value = true;
            } else if (c == (top_is_object() ? '}' : ']')) {
                pop();
            } else {
                return false;
            }
        }
        skip_whitespace();
        return in_.peek() == ByteSource::END && !in_.read_failed();
    }

  private:
    // A key longer than this is none of the six: only its first bytes are kept.
    static constexpr std::size_t KEY_BYTES = 32;

    void skip_whitespace() {
        for (;;) {
            const int c = in_.peek();
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
                return;
            }
            in_.get();
        }
    }

    void push(bool object) {
        if (depth_ / 64 == open_.size()) {
            open_.push_back(0);
        }
        const std::uint64_t bit = std::uint64_t{1} << (depth_ % 64);
        open_[depth_ / 64] = object ? (open_[depth_ / 64] | bit) : (open_[depth_ / 64] & ~bit);
        ++depth_;
    }
    void pop() {
        --depth_;
        out_.end();
    }
    bool top_is_object() const {
        const std::size_t top = depth_ - 1;
        return ((open_[top / 64] >> (top % 64)) & 1) != 0;
    }

    bool parse_scalar(int c) {
        switch (c) {
            case '"': {
                // Only the text of "listen" is kept, in the key's buffer.
                const bool keep = out_.wants_text();
                key_.clear();
                key_complete_ = true;
                return parse_string(keep) && out_.string(key_, key_complete_);
            }
            case 't':
                return parse_literal("rue") && out_.boolean(true);
            case 'f':
                return parse_literal("alse") && out_.boolean(false);
            case 'n':
                return parse_literal("ull") && out_.null();
            default:
                break;
        }
        if (c != '-' && !is_digit(c)) {
            return false;
        }
        const std::optional<float> value = parse_number(c);
        return value && out_.number(*value);
    }

    bool parse_literal(std::string_view rest) {
        for (const char expected : rest) {
            if (in_.get() != expected) {
                return false;
            }
        }
        return true;
    }

    // A member's key and its colon; the key's text goes to the reader.
    bool parse_member_key() {
        skip_whitespace();
        if (in_.get() != '"') {
            return false;
        }
        key_.clear();
        key_complete_ = true;
        if (!parse_string(out_.at_record_key())) {
            return false;
        }
        skip_whitespace();
        return in_.get() == ':' && out_.key(key_, key_complete_);
    }

    void key_byte(unsigned code) {
        if (key_.size() < KEY_BYTES) {
            // Only ASCII matters for comparing with the six names: any other character is kept
            // as one byte that matches none of them.
            key_.push_back(code < 0x80 ? static_cast<char>(code) : '\x80');
        } else {
            key_complete_ = false;
        }
    }

    // The rest of a string after its opening quote. A lone UTF-16 surrogate escape ("\ud83d"
    // alone) is valid JSON but no text: it is refused in a key of the record itself, where the
    // text is compared, and accepted anywhere in a skipped value. Only a record key's text is
    // kept (in key_).
    bool parse_string(bool record_key) {
        bool high_surrogate_before = false;
        for (;;) {
            const int c = in_.get();
            if (c == ByteSource::END) {
                return false;
            }
            unsigned code = static_cast<unsigned>(c);
            bool escaped_low_surrogate = false;
            bool escaped_high_surrogate = false;
            if (c == '\\') {
                const auto escaped = parse_escape();
                if (!escaped) {
                    return false;
                }
                code = *escaped;
                escaped_high_surrogate = code >= 0xD800 && code <= 0xDBFF;
                escaped_low_surrogate = code >= 0xDC00 && code <= 0xDFFF;
            } else if (c < 0x20) {
                return false;  // control characters must be escaped
            } else if (c >= 0x80 && !parse_utf8_rest(c)) {
                return false;
            }
            const bool pair = high_surrogate_before && escaped_low_surrogate;
            const bool lone = (high_surrogate_before && !escaped_low_surrogate) ||
                              (escaped_low_surrogate && !high_surrogate_before);
            if (lone && record_key) {
                return false;
            }
            high_surrogate_before = escaped_high_surrogate;
            if (c == '"') {
                return true;
            }
            if (record_key && !escaped_high_surrogate && (pair || !escaped_low_surrogate)) {
                key_byte(code);
            }
        }
    }

    // The code unit of an escape after its backslash, or none when it is not a valid escape.
    std::optional<unsigned> parse_escape() {
        switch (in_.get()) {
            case '"':
                return '"';
            case '\\':
                return '\\';
            case '/':
                return '/';
            case 'b':
                return '\b';
            case 'f':
                return '\f';
            case 'n':
                return '\n';
            case 'r':
                return '\r';
            case 't':
                return '\t';
            case 'u': {
                unsigned code = 0;
                for (int i = 0; i < 4; ++i) {
                    const int digit = hex_value(in_.get());
                    if (digit < 0) {
                        return std::nullopt;
                    }
                    code = code * 16 + static_cast<unsigned>(digit);
                }
                return code;
            }
            default:
                return std::nullopt;
        }
    }

    // The rest of a UTF-8 character after its first byte `lead` (0x80 or above), read only as far
    // as it is well formed: a refused byte makes the file invalid.
    bool parse_utf8_rest(int lead) {
        Utf8Validator check;
        Utf8Validator::Step step = check.feed(static_cast<unsigned char>(lead));
        while (step == Utf8Validator::Step::OPEN) {
            const int next = in_.get();
            if (next == ByteSource::END) {
                return false;
            }
            step = check.feed(static_cast<unsigned char>(next));
        }
        return step == Utf8Validator::Step::COMPLETE;
    }

    // The rest of a number after its first character `c` ('-' or a digit).
    std::optional<float> parse_number(int c) {
        number_.clear();
        if (c == '-') {
            number_.set_negative();
            c = in_.get();
        }
        if (c >= '1' && c <= '9') {
            number_.integer_digit(c);
            while (is_digit(in_.peek())) {
                number_.integer_digit(in_.get());
            }
        } else if (c != '0') {
            return std::nullopt;  // after a zero come no more integer digits ("025" is invalid)
        }
        if (in_.peek() == '.') {
            in_.get();
            if (!is_digit(in_.peek())) {
                return std::nullopt;
            }
            while (is_digit(in_.peek())) {
                number_.fraction_digit(in_.get());
            }
        }
        if (in_.peek() == 'e' || in_.peek() == 'E') {
            in_.get();
            bool negative = false;
            if (in_.peek() == '+' || in_.peek() == '-') {
                negative = in_.get() == '-';
            }
            if (!is_digit(in_.peek())) {
                return std::nullopt;
            }
            // Saturates far beyond any power that still gives a finite, nonzero double, and far
            // below where adding the digit counts of the longest possible file could overflow.
            constexpr std::int64_t POWER_LIMIT = 1'000'000'000'000'000;
            std::int64_t power = 0;
            while (is_digit(in_.peek())) {
                power = std::min(power * 10 + (in_.get() - '0'), POWER_LIMIT);
            }
            number_.exponent(negative ? -power : power);
        }
        return number_.to_float();
    }

    ByteSource& in_;
    SettingsReader& out_;
    std::vector<std::uint64_t> open_;  // one bit per open container: set for an object
    std::size_t depth_ = 0;
    std::string key_;
    bool key_complete_ = true;
    NumberText number_;
};

// The six settings and "listen" of a valid text; none when it is invalid.
std::optional<SettingsFile> file_from(ByteSource& in) {
    SettingsReader reader;
    SettingsParser parser(in, reader);
    if (!parser.parse() || !reader.succeeded()) {
        return std::nullopt;
    }
    return SettingsFile{reader.settings(), reader.listen()};
}

// `text` as a JSON string's contents: quotes, backslashes and control characters escaped.
std::string json_escaped(std::string_view text) {
    std::string out;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20) {
            constexpr std::string_view HEX = "0123456789abcdef";
            out += "\\u00";
            out += HEX[byte >> 4];
            out += HEX[byte & 15];
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace

std::optional<Settings> parse_settings(std::string_view text) {
    try {
        ByteSource in(text);
        if (auto file = file_from(in)) {
            return file->settings;
        }
    } catch (...) {
        // Allocation failure: as an invalid text.
    }
    return std::nullopt;
}

std::optional<std::string> parse_listen_setting(std::string_view text) {
    try {
        ByteSource in(text);
        if (auto file = file_from(in)) {
            return std::move(file->listen);
        }
    } catch (...) {
        // Allocation failure: as an invalid text.
    }
    return std::nullopt;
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

std::string settings_text(const Settings& settings, const std::optional<std::string>& listen) {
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
        text += field + 1 < FIELD_COUNT || listen ? ",\n" : "\n";
    }
    if (listen) {
        text += "  \"";
        text += LISTEN_KEY;
        text += "\": \"";
        text += json_escaped(*listen);
        text += "\"\n";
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

SettingsFile load_settings_file() {
    try {
        const auto path = settings_path();
        if (!path) {
            return SettingsFile{};
        }
        FileReader file(*path);
        if (!file.is_open()) {
            return SettingsFile{};
        }
        ByteSource in(file);
        return file_from(in).value_or(SettingsFile{});
    } catch (...) {
        return SettingsFile{};  // allocation failure: the defaults, as for any unusable file
    }
}

Settings load_settings() {
    return load_settings_file().settings;
}

void save_settings(const std::filesystem::path& path, const Settings& settings,
                   const std::optional<std::string>& listen) {
    namespace fs = std::filesystem;
    try {
        std::error_code ignored;
        if (!path.has_filename()) {
            return;  // an empty path or a folder's: no file can be written there
        }
        if (path.has_parent_path()) {
            fs::create_directories(path.parent_path(), ignored);  // failure: try the write anyway
        }
        const std::string text = settings_text(settings, listen);
        // Every outcome is silent: the file is as it was, or holds the new text.
        write_file_safely(path, [&text](std::ostream& out) {
            out.write(text.data(), static_cast<std::streamsize>(text.size()));
            return true;
        });
    } catch (...) {
        // Allocation failure: the write is skipped, silently, like every other failure here.
    }
}

}  // namespace clatterbox
