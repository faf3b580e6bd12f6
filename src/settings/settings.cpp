// The settings file: where it lives, its strict reader (a streaming JSON parser of its own, so a
// file of any size is read in a fixed amount of memory) and the writer of its text: eight lines
// (the braces and the six settings), one more for a "listen" line and for each on-air key kept.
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

#include "keyer/signs.h"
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

int hex_value(int c);

// What a value of the record turned out to be, as far as the on-air keys look at it.
enum class ValueKind { string, number, flag, null, array, object };

// A string value's text from its JSON text (quotes included, already checked by the parser), or
// none when it holds a lone surrogate escape or a control character: no name a system gives.
std::optional<std::string> on_air_text_of(std::string_view json) {
    std::string text;
    char32_t high = 0;  // a high surrogate escape waiting for its low half; 0: none
    for (std::size_t i = 1; i + 1 < json.size(); ++i) {
        char32_t code = static_cast<unsigned char>(json[i]);
        const bool escape = code == '\\';
        if (escape) {
            const char kind = json[++i];
            switch (kind) {
                case 'b':
                    code = '\b';
                    break;
                case 'f':
                    code = '\f';
                    break;
                case 'n':
                    code = '\n';
                    break;
                case 'r':
                    code = '\r';
                    break;
                case 't':
                    code = '\t';
                    break;
                case 'u':
                    code = 0;
                    for (int digit = 0; digit < 4; ++digit) {
                        code = code * 16 + static_cast<char32_t>(hex_value(json[++i]));
                    }
                    break;
                default:
                    code = static_cast<unsigned char>(kind);  // '"', '\\' or '/'
                    break;
            }
        }
        const bool low = escape && code >= 0xDC00 && code <= 0xDFFF;
        if ((high != 0) != low) {
            return std::nullopt;  // a high half without its low one, or a low one alone
        }
        if (low) {
            code = 0x10000 + ((high - 0xD800) << 10) + (code - 0xDC00);
            high = 0;
        } else if (escape && code >= 0xD800 && code <= 0xDBFF) {
            high = code;
            continue;
        }
        if (code < 0x20 || code == 0x7F) {
            return std::nullopt;
        }
        if (escape || code < 0x80) {
            append_utf8(text, code);
        } else {
            text += static_cast<char>(code);  // a byte of a character the parser found well formed
        }
    }
    if (high != 0) {
        return std::nullopt;
    }
    return text;
}

// A value's JSON text as a note shows it: short, on one line (only a container can span lines).
std::string shown_value(ValueKind kind, std::string_view json) {
    if (kind == ValueKind::array) {
        return "an array";
    }
    if (kind == ValueKind::object) {
        return "an object";
    }
    constexpr std::size_t SHOWN_BYTES = 40;
    if (json.size() <= SHOWN_BYTES) {
        return std::string(json);
    }
    std::size_t cut = SHOWN_BYTES;
    while (cut > 0 && (static_cast<unsigned char>(json[cut]) & 0xC0) == 0x80) {
        --cut;  // not inside a character
    }
    return std::string(json.substr(0, cut)) + "...";
}

std::string in_quotes(std::string_view text) {
    std::string out = "\"";
    out += text;
    out += '"';
    return out;
}

// One member of an object's JSON text: its key's and its value's JSON texts, and what the value is.
struct JsonMember {
    std::string_view key;
    std::string_view value;
    ValueKind kind;
};

std::size_t skip_json_space(std::string_view json, std::size_t at) {
    while (at < json.size() &&
           (json[at] == ' ' || json[at] == '\t' || json[at] == '\n' || json[at] == '\r')) {
        ++at;
    }
    return at;
}

// Where the value that starts at `at` ends, in JSON text already found well formed.
std::size_t json_value_end(std::string_view json, std::size_t at) {
    std::size_t depth = 0;
    bool in_string = false;
    for (; at < json.size(); ++at) {
        const char c = json[at];
        if (in_string) {
            if (c == '\\') {
                ++at;  // the escaped character, whatever it is
            } else if (c == '"') {
                in_string = false;
                if (depth == 0) {
                    return at + 1;
                }
            }
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == '{' || c == '[') {
            ++depth;
        } else if (c == '}' || c == ']') {
            if (depth == 0) {
                return at;  // the end of the container around a scalar
            }
            if (--depth == 0) {
                return at + 1;
            }
        } else if (depth == 0 && (c == ',' || c == ' ' || c == '\t' || c == '\n' || c == '\r')) {
            return at;
        }
    }
    return at;
}

ValueKind json_kind(std::string_view value) {
    switch (value.empty() ? 'n' : value[0]) {
        case '"':
            return ValueKind::string;
        case '{':
            return ValueKind::object;
        case '[':
            return ValueKind::array;
        case 't':
        case 'f':
            return ValueKind::flag;
        case 'n':
            return ValueKind::null;
        default:
            return ValueKind::number;
    }
}

// The members of an object's JSON text, already found well formed, in order.
std::vector<JsonMember> object_members(std::string_view json) {
    std::vector<JsonMember> members;
    std::size_t at = skip_json_space(json, 0) + 1;  // past the '{'
    for (;;) {
        at = skip_json_space(json, at);
        if (at >= json.size() || json[at] == '}') {
            return members;
        }
        const std::size_t key_end = json_value_end(json, at);
        const std::string_view key = json.substr(at, key_end - at);
        at = skip_json_space(json, skip_json_space(json, key_end) + 1);  // past the ':'
        const std::size_t value_end = json_value_end(json, at);
        const std::string_view value = json.substr(at, value_end - at);
        members.push_back({key, value, json_kind(value)});
        at = skip_json_space(json, value_end);
        if (at < json.size() && json[at] == ',') {
            ++at;
        }
    }
}

// The on-air keys of one read: their values, their JSON texts and the notes about them.
class OnAirReader {
  public:
    OnAirSettings values;
    std::array<std::optional<std::string>, ON_AIR_KEY_COUNT> texts;
    std::vector<std::string> notes;

    void read(std::size_t key, ValueKind kind, std::optional<std::int64_t> whole,
              std::string_view json, bool complete) {
        const std::string name = in_quotes(ON_AIR_KEYS[key]);
        if (seen_[key]) {
            notes.push_back(name + " is in the file twice: the first is used, and the next save " +
                            "leaves the later one out");
            return;
        }
        seen_[key] = true;
        if (!complete) {
            notes.push_back(name + " is longer than " + std::to_string(kept_max_bytes(key)) +
                            " bytes: " + instead(key) + ", and the next save leaves it out");
            return;
        }
        texts[key] = std::string(json);
        if (key == MEMORIES && kind == ValueKind::object) {
            read_memories(json);
        } else if (!take(key, kind, whole, json)) {
            notes.push_back(name + " must be " + rule(key) + ", not " + shown_value(kind, json) +
                            ": " + instead(key));
        }
    }

    // The rule between two keys, once both are read.
    void finish() {
        if (values.ptt_line != LineSetting::none && values.ptt_line == values.key_line) {
            const std::string line = in_quotes(line_setting_name(values.ptt_line));
            values.ptt_line = LineSetting::none;
            notes.push_back("\"ptt_line\" is " + line + ", the key line too: " + instead(PTT_LINE));
        }
    }

    // The longest JSON text of the key's value that is kept.
    static std::size_t kept_max_bytes(std::size_t key) {
        return key == MEMORIES ? MEMORIES_KEPT_MAX_BYTES : ON_AIR_KEPT_MAX_BYTES;
    }

  private:
    static constexpr std::size_t OUTPUT_DEVICE = 0, KEY_PORT = 1, KEY_LINE = 2, PTT_LINE = 3,
                                 PTT_LEAD = 4, PTT_TAIL = 5, RIG = 6, WEIGHTING = 7, MYCALL = 8,
                                 MEMORIES = 9;

    static std::string memory_rule() {
        return "a text of at most " + std::to_string(ON_AIR_TEXT_MAX_BYTES) +
               " bytes without control characters";
    }

    // The members of the memories object (its JSON text, which the parser found well formed):
    // each usable one is taken, each other noted.
    void read_memories(std::string_view json) {
        std::array<bool, MEMORY_COUNT> seen{};
        for (const JsonMember& member : object_members(json)) {
            const std::optional<std::string> name = on_air_text_of(member.key);
            std::optional<std::size_t> index;
            for (std::size_t i = 0; name && i < MEMORY_COUNT; ++i) {
                if (*name == memory_key(i)) {
                    index = i;
                }
            }
            const std::string shown_key = shown_value(ValueKind::string, member.key);
            if (!index) {
                notes.push_back("\"memories\" has " + shown_key +
                                ", which is no memory key (\"F1\" to \"F12\"): it is not used");
                continue;
            }
            if (seen[*index]) {
                notes.push_back("\"memories\" has " + shown_key + " twice: the first is used");
                continue;
            }
            seen[*index] = true;
            std::optional<std::string> text;
            if (member.kind == ValueKind::string) {
                text = on_air_text_of(member.value);
            }
            if (!text || text->size() > ON_AIR_TEXT_MAX_BYTES) {
                notes.push_back("\"memories\" " + shown_key + " must be " + memory_rule() +
                                ", not " + shown_value(member.kind, member.value) + ": " +
                                memory_key(*index) + " has no memory");
                continue;
            }
            if (!text->empty()) {
                values.memories[*index] = std::move(*text);
            }
        }
    }

    static std::string rule(std::size_t key) {
        switch (key) {
            case KEY_LINE:
                return "\"dtr\" or \"rts\"";
            case PTT_LINE:
                return "\"rts\", \"dtr\" or \"none\"";
            case PTT_LEAD:
                return "a whole number from 0 to " + std::to_string(PTT_LEAD_MAX_MS);
            case PTT_TAIL:
                return "a whole number from 0 to " + std::to_string(PTT_TAIL_MAX_MS);
            case WEIGHTING:
                return "a whole number from " + std::to_string(WEIGHTING_MIN) + " to " +
                       std::to_string(WEIGHTING_MAX);
            case MEMORIES:
                return "an object of \"F1\" to \"F12\", each " + memory_rule();
            default:
                return "a text of 1 to " + std::to_string(ON_AIR_TEXT_MAX_BYTES) +
                       " bytes without control characters";
        }
    }

    static std::string instead(std::size_t key) {
        const OnAirSettings defaults;
        switch (key) {
            case OUTPUT_DEVICE:
                return "the default output is used";
            case KEY_PORT:
                return "no key port is used";
            case KEY_LINE:
                return in_quotes(line_setting_name(defaults.key_line)) + " is used";
            case PTT_LINE:
                return in_quotes(line_setting_name(defaults.ptt_line)) + " is used";
            case PTT_LEAD:
                return std::to_string(defaults.ptt_lead_ms) + " is used";
            case PTT_TAIL:
                return std::to_string(defaults.ptt_tail_ms) + " is used";
            case WEIGHTING:
                return std::to_string(defaults.weighting) + " is used";
            case MYCALL:
                return "no call is used";
            case MEMORIES:
                return "no memories are used";
            case RIG:
            default:
                return "no rig is used";
        }
    }

    // Stores a usable value; false when the key may not hold it.
    bool take(std::size_t key, ValueKind kind, std::optional<std::int64_t> whole,
              std::string_view json) {
        if (key == PTT_LEAD || key == PTT_TAIL || key == WEIGHTING) {
            const int min = key == WEIGHTING ? WEIGHTING_MIN : 0;
            const int max = key == PTT_LEAD   ? PTT_LEAD_MAX_MS
                            : key == PTT_TAIL ? PTT_TAIL_MAX_MS
                                              : WEIGHTING_MAX;
            if (kind != ValueKind::number || !whole || *whole < min || *whole > max) {
                return false;
            }
            (key == PTT_LEAD   ? values.ptt_lead_ms
             : key == PTT_TAIL ? values.ptt_tail_ms
                               : values.weighting) = static_cast<int>(*whole);
            return true;
        }
        if (kind != ValueKind::string || key == MEMORIES) {
            return false;
        }
        std::optional<std::string> text = on_air_text_of(json);
        if (!text || text->empty() || text->size() > ON_AIR_TEXT_MAX_BYTES) {
            return false;
        }
        if (key == KEY_LINE || key == PTT_LINE) {
            const std::optional<LineSetting> line = line_setting_named(*text);
            if (!line || (key == KEY_LINE && *line == LineSetting::none)) {
                return false;
            }
            (key == KEY_LINE ? values.key_line : values.ptt_line) = *line;
            return true;
        }
        (key == OUTPUT_DEVICE ? values.output_device
         : key == KEY_PORT    ? values.key_port
         : key == MYCALL      ? values.mycall
                              : values.rig) = std::move(text);
        return true;
    }

    std::array<bool, ON_AIR_KEY_COUNT> seen_{};
};

// Turns the parser's events into a Settings, refusing everything the file format does not allow.
// Holds only counters, never the values it skips.
class SettingsReader {
  public:
    bool succeeded() const { return top_ != Top::none && !failed_; }
    const Settings& settings() const { return settings_; }
    const std::optional<std::string>& listen() const { return listen_; }
    const std::optional<std::string>& listen_json() const { return listen_json_; }
    const std::optional<std::string>& listen_not_text() const { return listen_not_text_; }
    OnAirReader& on_air() { return on_air_; }

    bool null() {
        note_on_air_kind(ValueKind::null);
        return scalar_kind(Kind::other);
    }
    // `text` is the string's text only when wants_text() said so before it was read; cut short
    // when `complete` is false.
    bool string(std::string_view text, bool complete) {
        note_on_air_kind(ValueKind::string);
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
            listen_json_.reset();
            listen_not_text_.reset();
        }
        return true;
    }
    // Whether the string about to be read is the value of "listen" in the record itself.
    bool wants_text() const { return depth_ == 1 && top_ == Top::object && pending_listen_; }
    bool boolean(bool value) {
        note_on_air_kind(ValueKind::flag);
        const Slot slot = next_slot(Kind::flag);
        if (slot.field) {
            *flag_field(settings_, *slot.field) = value;
        }
        return slot.ok;
    }
    // `whole` is the number's exact value when that is a whole number of modest size.
    bool number(float value, std::optional<std::int64_t> whole) {
        note_on_air_kind(ValueKind::number);
        on_air_whole_ = whole;
        const Slot slot = next_slot(Kind::number);
        if (slot.field) {
            *float_field(settings_, *slot.field) = value;
        }
        return slot.ok;
    }

    bool start_object() {
        note_on_air_kind(ValueKind::object);
        return start(Top::object);
    }
    bool start_array() {
        note_on_air_kind(ValueKind::array);
        return start(Top::array);
    }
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
        pending_on_air_.reset();
        for (std::size_t key = 0; complete && key < ON_AIR_KEY_COUNT; ++key) {
            if (name == ON_AIR_KEYS[key]) {
                pending_on_air_ = key;
            }
        }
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

    // Whether the value about to be read is an on-air key's or "listen"'s in the record itself:
    // the parser then hands its JSON text to on_air_value once it has been read.
    bool wants_json_text() const {
        return at_record_key() && (pending_on_air_.has_value() || pending_listen_);
    }
    // The longest JSON text of that value that is kept.
    std::size_t json_text_max_bytes() const {
        return pending_on_air_ ? OnAirReader::kept_max_bytes(*pending_on_air_)
                               : ON_AIR_KEPT_MAX_BYTES;
    }
    // The value's text, cut short when `complete` is false. For the six it is any unknown key's.
    void on_air_value(std::string_view json, bool complete) {
        if (pending_listen_) {
            pending_listen_ = false;
            if (on_air_kind_ != ValueKind::string) {
                // Kept to be written back only when whole; refused at start either way.
                listen_json_ = complete ? std::optional<std::string>(json) : std::nullopt;
                listen_not_text_ = shown_value(on_air_kind_, json) + (complete ? "" : "...");
                listen_.reset();
            }
            return;
        }
        on_air_.read(*pending_on_air_, on_air_kind_, on_air_whole_, json, complete);
        pending_on_air_.reset();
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

    void note_on_air_kind(ValueKind kind) {
        if (wants_json_text()) {
            on_air_kind_ = kind;
        }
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

    Settings settings_;
    Top top_ = Top::none;
    std::size_t depth_ = 0;  // containers open, the top one included
    std::array<bool, FIELD_COUNT> seen_{};
    std::optional<std::size_t> pending_field_;  // the field of the object key just read
    bool pending_listen_ = false;               // the object key just read is "listen"
    std::optional<std::string> listen_;
    std::optional<std::string> listen_json_;
    std::optional<std::string> listen_not_text_;
    std::size_t array_index_ = 0;
    bool failed_ = false;
    // The on-air key whose value comes next, and what its value turned out to be.
    std::optional<std::size_t> pending_on_air_;
    ValueKind on_air_kind_ = ValueKind::null;
    std::optional<std::int64_t> on_air_whole_;
    OnAirReader on_air_;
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
            if (capture_ != nullptr) {
                keep(*next_);
            }
            ++next_;
        }
        return c;
    }
    bool read_failed() const { return read_failed_; }

    // Every byte got from now until stop_capture goes into `into` (cleared first), the first
    // `limit` of them: the JSON text of one value, in a fixed amount of memory.
    void start_capture(std::string& into, std::size_t limit) {
        into.clear();
        capture_ = &into;
        capture_limit_ = limit;
        capture_cut_ = false;
    }
    // False when bytes beyond the limit were left out.
    bool stop_capture() {
        capture_ = nullptr;
        return !capture_cut_;
    }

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

    void keep(char byte) {
        if (capture_->size() < capture_limit_) {
            capture_->push_back(byte);
        } else {
            capture_cut_ = true;
        }
    }

    const char* next_ = nullptr;
    const char* end_ = nullptr;
    std::string* capture_ = nullptr;
    std::size_t capture_limit_ = 0;
    bool capture_cut_ = false;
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

    // The number's exact value when it is whole and below 10^15 in size (none otherwise), read
    // from every digit: 50.0 and 5e1 are 50; 50.0000001 is not whole, however near.
    std::optional<std::int64_t> whole_value() const {
        if (dropped_nonzero_) {
            return std::nullopt;  // a nonzero digit far past the first: not whole, or far too big
        }
        std::size_t used = digits_.size();
        std::int64_t scale = scale_;
        while (used > 0 && digits_[used - 1] == '0') {
            --used;
            ++scale;
        }
        if (used == 0) {
            return 0;
        }
        if (scale < 0 || static_cast<std::int64_t>(used) + scale > 15) {
            return std::nullopt;
        }
        std::int64_t value = 0;
        for (std::size_t i = 0; i < used; ++i) {
            value = value * 10 + (digits_[i] - '0');
        }
        for (std::int64_t i = 0; i < scale; ++i) {
            value *= 10;
        }
        return negative_ ? -value : value;
    }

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
                if (depth_ == 1 && out_.wants_json_text()) {
                    in_.start_capture(value_json_, out_.json_text_max_bytes());
                    capturing_ = true;
                }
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
            if (capturing_ && depth_ == 1) {
                capturing_ = false;  // the value ends here, before the white space after it
                const bool complete = in_.stop_capture();
                out_.on_air_value(value_json_, complete);
            }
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
                return parse_string(keep, false) && out_.string(key_, key_complete_);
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
        return value && out_.number(*value, whole_);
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
        const bool record_key = out_.at_record_key();
        if (!parse_string(record_key, record_key)) {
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
    // text is compared, and accepted anywhere in a skipped value and in the "listen" value.
    // With `keep`, the text goes into key_; a lone surrogate there as one byte beyond ASCII (the
    // "listen" value keeps it as a '?'). With `refuse_lone`, a lone surrogate makes the file
    // invalid: a record key's.
    bool parse_string(bool keep, bool refuse_lone) {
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
            if (lone && refuse_lone) {
                return false;
            }
            if (lone && keep) {
                key_byte(0x80);
            }
            high_surrogate_before = escaped_high_surrogate;
            if (c == '"') {
                return true;
            }
            if (keep && !escaped_high_surrogate && (pair || !escaped_low_surrogate)) {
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
        whole_ = number_.whole_value();
        return number_.to_float();
    }

    ByteSource& in_;
    SettingsReader& out_;
    std::vector<std::uint64_t> open_;  // one bit per open container: set for an object
    std::size_t depth_ = 0;
    std::string key_;
    bool key_complete_ = true;
    NumberText number_;
    std::optional<std::int64_t> whole_;  // the last number's whole value
    std::string value_json_;             // the JSON text of an on-air key's value
    bool capturing_ = false;
};

// The record of a valid text; none when it is invalid.
std::optional<SettingsFile> file_from(ByteSource& in) {
    SettingsReader reader;
    SettingsParser parser(in, reader);
    if (!parser.parse() || !reader.succeeded()) {
        return std::nullopt;
    }
    OnAirReader& on_air = reader.on_air();
    on_air.finish();
    SettingsFile file;
    file.settings = reader.settings();
    file.listen = reader.listen();
    file.listen_json = reader.listen_json();
    file.listen_not_text = reader.listen_not_text();
    file.on_air = on_air.values;
    file.on_air_read = on_air.values;
    file.on_air_texts = std::move(on_air.texts);
    file.notes = std::move(on_air.notes);
    return file;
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

// A text as a JSON string: well-formed UTF-8 kept, an ill-formed byte sequence as U+FFFD, so the
// file stays valid whatever a program puts into a text key.
std::string json_string(std::string_view text) {
    std::string valid;
    while (!text.empty()) {
        const Utf8Decoded next = decode_utf8(text);
        if (next.scalar) {
            valid.append(text.substr(0, next.length));
        } else {
            append_utf8(valid, U'\uFFFD');
        }
        text.remove_prefix(next.length);
    }
    return in_quotes(json_escaped(valid));
}

// The JSON text of an on-air field; none for a text key without a text.
std::optional<std::string> on_air_json(const OnAirSettings& on_air, std::size_t key) {
    auto text = [](const std::optional<std::string>& value) -> std::optional<std::string> {
        if (!value) {
            return std::nullopt;
        }
        return json_string(*value);
    };
    switch (key) {
        case 0:
            return text(on_air.output_device);
        case 1:
            return text(on_air.key_port);
        case 2:
            return in_quotes(line_setting_name(on_air.key_line));
        case 3:
            return in_quotes(line_setting_name(on_air.ptt_line));
        case 4:
            return std::to_string(on_air.ptt_lead_ms);
        case 5:
            return std::to_string(on_air.ptt_tail_ms);
        case 6:
            return text(on_air.rig);
        case 7:
            return std::to_string(on_air.weighting);
        case 8:
            return text(on_air.mycall);
        default:
            break;
    }
    std::string object;
    for (std::size_t i = 0; i < MEMORY_COUNT; ++i) {
        if (on_air.memories[i]) {
            object += object.empty() ? "{" : ", ";
            object += in_quotes(memory_key(i)) + ": " + json_string(*on_air.memories[i]);
        }
    }
    if (object.empty()) {
        return std::nullopt;
    }
    return object + "}";
}

}  // namespace

std::string memory_key(std::size_t index) {
    // Appended, not "F" + to_string: GCC 12 at -O3 warns falsely (-Wrestrict) on the insert.
    std::string key = "F";
    key += std::to_string(index + 1);
    return key;
}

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

SettingsFile parse_settings_file(std::string_view text) {
    try {
        ByteSource in(text);
        return file_from(in).value_or(SettingsFile{});
    } catch (...) {
        return SettingsFile{};  // allocation failure: as an invalid text
    }
}

std::string_view line_setting_name(LineSetting line) {
    switch (line) {
        case LineSetting::dtr:
            return "dtr";
        case LineSetting::rts:
            return "rts";
        case LineSetting::none:
            break;
    }
    return "none";
}

std::optional<LineSetting> line_setting_named(std::string_view name) {
    for (const LineSetting line : {LineSetting::dtr, LineSetting::rts, LineSetting::none}) {
        if (name == line_setting_name(line)) {
            return line;
        }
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

std::string settings_text(const SettingsFile& file) {
    const Settings& settings = file.settings;
    auto flag = [](bool value) { return std::string(value ? "true" : "false"); };
    std::vector<std::pair<std::string_view, std::string>> members = {
        {SETTINGS_KEYS[0], format_setting_float(settings.wpm)},
        {SETTINGS_KEYS[1], format_setting_float(settings.effective_wpm)},
        {SETTINGS_KEYS[2], flag(settings.farnsworth)},
        {SETTINGS_KEYS[3], format_setting_float(settings.tone_hz)},
        {SETTINGS_KEYS[4], format_setting_float(settings.volume)},
        {SETTINGS_KEYS[5], flag(settings.sound)},
    };
    if (file.listen) {
        members.emplace_back(LISTEN_KEY, in_quotes(json_escaped(*file.listen)));
    } else if (file.listen_json) {
        members.emplace_back(LISTEN_KEY, *file.listen_json);
    }
    for (std::size_t key = 0; key < ON_AIR_KEY_COUNT; ++key) {
        std::optional<std::string> now = on_air_json(file.on_air, key);
        if (now != on_air_json(file.on_air_read, key)) {
            if (now) {
                members.emplace_back(ON_AIR_KEYS[key], std::move(*now));  // set by the program
            }
        } else if (file.on_air_texts[key]) {
            members.emplace_back(ON_AIR_KEYS[key], *file.on_air_texts[key]);  // as the file had it
        }
    }
    std::string text = "{\n";
    for (std::size_t i = 0; i < members.size(); ++i) {
        text += "  \"";
        text += members[i].first;
        text += "\": ";
        text += members[i].second;
        text += i + 1 < members.size() ? ",\n" : "\n";
    }
    text += "}";
    return text;
}

std::string settings_text(const Settings& settings, const std::optional<std::string>& listen) {
    SettingsFile file;
    file.settings = settings;
    file.listen = listen;
    return settings_text(file);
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
        SettingsFile read = file_from(in).value_or(SettingsFile{});
        for (std::string& note : read.notes) {
            note = path->string() + ": " + note;
        }
        return read;
    } catch (...) {
        return SettingsFile{};  // allocation failure: the defaults, as for any unusable file
    }
}

Settings load_settings() {
    return load_settings_file().settings;
}

void save_settings(const std::filesystem::path& path, const Settings& settings) {
    SettingsFile file;
    file.settings = settings;
    save_settings(path, file);
}

void save_settings(const std::filesystem::path& path, const SettingsFile& file) {
    namespace fs = std::filesystem;
    try {
        std::error_code ignored;
        if (!path.has_filename()) {
            return;  // an empty path or a folder's: no file can be written there
        }
        if (path.has_parent_path()) {
            fs::create_directories(path.parent_path(), ignored);  // failure: try the write anyway
        }
        const std::string text = settings_text(file);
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
