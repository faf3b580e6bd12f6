// libFuzzer target for the settings reader: arbitrary bytes must never crash it, it must load what
// a second reader of the same format, written apart from it on nlohmann-json, loads (the six and
// the on-air keys, with the same keys noted and the same texts kept), and every record it loads
// must survive being written and read again by both. The keys beside the six include the
// weighting, the call and the memories, whose object's members are read by rules of their own.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <array>

#include <nlohmann/json.hpp>

#include "keyer/signs.h"
#include "settings/settings.h"

namespace {

using clatterbox::LineSetting;
using clatterbox::OnAirSettings;
using clatterbox::Settings;

// The second reader. Nothing of the reader under test is used here but the record: nlohmann-json
// parses the text and reports its values through SAX events; the handler only notes what the
// members of the top object (or the elements of the top array) hold, and the format's rules are
// then applied to that list as a whole. Where the library and the format disagree, the text is
// dealt with before it reaches the library; each case says why.
namespace second {

// A field of the file: its key, and where it goes in the record (a number or a flag).
struct Field {
    std::string_view key;
    float Settings::*number;
    bool Settings::*flag;
};

// In declaration order: the order of the array form.
constexpr Field FIELDS[] = {
    {"wpm", &Settings::wpm, nullptr},
    {"effective_wpm", &Settings::effective_wpm, nullptr},
    {"farnsworth", nullptr, &Settings::farnsworth},
    {"tone_hz", &Settings::tone_hz, nullptr},
    {"volume", &Settings::volume, nullptr},
    {"sound", nullptr, &Settings::sound},
};

// What one member of the top object, or one element of the top array, holds, as far as the
// format looks at it: a number (already the nearest float), a flag, or anything else. What lies
// inside strings, arrays and objects below the top is never looked at.
struct Item {
    enum class Kind { number, flag, string, null, array, object };
    std::string key;  // empty for an array element
    Kind kind = Kind::null;
    float number = 0.0f;
    bool flag = false;
    std::string text;                   // a string's
    std::optional<std::int64_t> whole;  // a number's exact value when whole and below 10^15
    std::vector<Item> members;          // a top member object's own members (not deeper)
};

// Whether `value` (an exact integer) is small enough to count as a whole number here.
std::optional<std::int64_t> small(long double value) {
    if (value <= -1e15L || value >= 1e15L) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(value);
}

// A number token's exact value when it is whole and below 10^15, worked on its decimal digits:
// all of them, with the point moved by the exponent; it is whole when every digit after the
// point is a zero. The token's decimal point may be the locale's: any byte that is no digit,
// sign or exponent letter.
std::optional<std::int64_t> whole_of_token(const std::string& token) {
    std::string digits;
    long long point = -1;  // digits before the point; -1: no point yet
    std::size_t i = 0;
    const bool negative = !token.empty() && token[0] == '-';
    i += negative ? 1 : 0;
    for (; i < token.size() && token[i] != 'e' && token[i] != 'E'; ++i) {
        if (token[i] >= '0' && token[i] <= '9') {
            digits += token[i];
        } else {
            point = static_cast<long long>(digits.size());
        }
    }
    if (point < 0) {
        point = static_cast<long long>(digits.size());
    }
    if (i < token.size()) {
        ++i;
        const bool down = i < token.size() && token[i] == '-';
        i += (i < token.size() && (token[i] == '-' || token[i] == '+')) ? 1 : 0;
        long long exponent = 0;
        for (; i < token.size(); ++i) {
            exponent = std::min(exponent * 10 + (token[i] - '0'), 1'000'000'000'000LL);
        }
        point += down ? -exponent : exponent;
    }
    if (digits.find_first_not_of('0') == std::string::npos) {
        return 0;
    }
    for (long long at = std::max(point, 0LL); at < static_cast<long long>(digits.size()); ++at) {
        if (digits[static_cast<std::size_t>(at)] != '0') {
            return std::nullopt;  // a nonzero digit after the point
        }
    }
    if (point < 0 || point > 40) {
        return std::nullopt;  // below one (and not zero), or far beyond 10^15
    }
    long double value = 0;
    for (long long at = 0; at < point; ++at) {
        value = value * 10 + (at < static_cast<long long>(digits.size())
                                  ? digits[static_cast<std::size_t>(at)] - '0'
                                  : 0);
    }
    return small(negative ? -value : value);
}

struct Outline {
    enum class Top { scalar, object, array };
    Top top = Top::scalar;
    std::vector<Item> items;
};

// The nearest 32-bit float to a JSON number's text, rounded once from the decimal digits (going
// through the library's double would round twice: 1.00000005960464477539062500001 is just above
// halfway between 1 and the next float, but its double is exactly halfway and would then round to
// 1). The library's token carries the current locale's decimal point in place of '.', which is
// what strtof reads in that same locale. Past the float range strtof gives an infinity, and far
// below its smallest subnormal a zero of the number's sign, as the format wants.
float nearest_float(const std::string& token) {
    char* end = nullptr;
    const float value = std::strtof(token.c_str(), &end);
    if (end != token.c_str() + token.size()) {
        std::fprintf(stderr, "settings_fuzz: strtof did not read the number %s\n", token.c_str());
        std::abort();
    }
    return value;
}

class OutlineHandler final : public nlohmann::json_sax<nlohmann::json> {
  public:
    Outline outline;

    bool null() override { return add({}); }
    bool boolean(bool value) override { return add({.kind = Item::Kind::flag, .flag = value}); }
    // A 64-bit integer converts to the nearest float exactly as its decimal text would. The
    // library reads "-0" as the integer 0, so its sign is lost here: the two readers are compared
    // by the record's equality, where 0.0 equals -0.0.
    bool number_integer(number_integer_t value) override {
        return add_number(static_cast<float>(value), small(static_cast<long double>(value)));
    }
    bool number_unsigned(number_unsigned_t value) override {
        return add_number(static_cast<float>(value), small(static_cast<long double>(value)));
    }
    // The library has already refused a number beyond the double range (its error 406), anywhere
    // in the text, also in a skipped value: the format refuses such a file whole.
    bool number_float(number_float_t, const string_t& token) override {
        return add_number(nearest_float(token), whole_of_token(token));
    }
    bool string(string_t& text) override {
        return add({.kind = Item::Kind::string, .text = std::move(text)});
    }
    bool binary(binary_t&) override { return false; }  // JSON text has none

    bool start_object(std::size_t) override {
        return open(Outline::Top::object, Item::Kind::object);
    }
    bool start_array(std::size_t) override { return open(Outline::Top::array, Item::Kind::array); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }

    bool key(string_t& key) override {
        if (depth_ == 1) {
            key_ = std::move(key);
        } else if (depth_ == 2) {
            member_key_ = std::move(key);
        }
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }

  private:
    bool add_number(float value, std::optional<std::int64_t> whole) {
        return add({.kind = Item::Kind::number, .number = value, .whole = whole});
    }

    // A value at the top itself leaves the outline a scalar; a member of an object that is a
    // member itself goes into that object's item (the memories'); deeper values are skipped.
    bool add(Item item) {
        if (depth_ == 1) {
            item.key = std::move(key_);
            outline.items.push_back(std::move(item));
        } else if (depth_ == 2 && !outline.items.empty() &&
                   outline.items.back().kind == Item::Kind::object) {
            item.key = std::move(member_key_);
            outline.items.back().members.push_back(std::move(item));
        }
        return true;
    }

    bool open(Outline::Top top, Item::Kind kind) {
        if (depth_ == 0) {
            outline.top = top;
        } else {
            add({.kind = kind});
        }
        ++depth_;
        return true;
    }

    bool close() {
        --depth_;
        return true;
    }

    std::size_t depth_ = 0;   // containers open around the next event
    std::string key_;         // the key of the top object's member whose value comes next
    std::string member_key_;  // the same one level down
};

// The outline of a strict JSON text (exactly one value, only white space around it, no comments),
// or none when the library refuses the text.
std::optional<Outline> outline_of(std::string_view text) {
    OutlineHandler handler;
    const bool parsed = nlohmann::json::sax_parse(text.data(), text.data() + text.size(), &handler,
                                                  nlohmann::json::input_format_t::json,
                                                  /*strict=*/true, /*ignore_comments=*/false);
    if (!parsed) {
        return std::nullopt;
    }
    return std::move(handler.outline);
}

bool is_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The code unit of a "\uXXXX" escape at `at`, or none when there is no such escape there.
std::optional<unsigned> escaped_unit(std::string_view text, std::size_t at) {
    if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') {
        return std::nullopt;
    }
    unsigned unit = 0;
    for (std::size_t i = at + 2; i < at + 6; ++i) {
        if (!is_hex(text[i])) {
            return std::nullopt;
        }
        const char c = text[i];
        const unsigned digit = c <= '9' ? unsigned(c - '0') : unsigned((c | 0x20) - 'a' + 10);
        unit = unit * 16 + digit;
    }
    return unit;
}

// The text with every lone UTF-16 surrogate escape ("\ud83d" not followed by a low one, or a low
// one on its own) replaced by the escape of `stand_in`, and how many were replaced. JSON's grammar
// allows such an escape; nlohmann-json refuses it wherever it stands. The escapes are found by
// walking from backslash to backslash: inside a string that is exactly the escapes, and a
// backslash outside a string makes the text invalid anyway, which the replacement keeps so.
std::pair<std::string, std::size_t> with_lone_surrogates_as(std::string_view text,
                                                            std::string_view stand_in) {
    std::string out(text);
    std::size_t replaced = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] != '\\') {
            ++i;
            continue;
        }
        const auto unit = escaped_unit(text, i);
        if (!unit) {
            i += 2;  // another escape, or a stray backslash: an escaped backslash starts nothing
            continue;
        }
        const bool high = *unit >= 0xD800 && *unit <= 0xDBFF;
        const bool low = *unit >= 0xDC00 && *unit <= 0xDFFF;
        if (high) {
            const auto next = escaped_unit(text, i + 6);
            if (next && *next >= 0xDC00 && *next <= 0xDFFF) {
                i += 12;  // a pair: one character beyond the first plane
                continue;
            }
        }
        if (high || low) {
            out.replace(i + 2, 4, stand_in);
            ++replaced;
        }
        i += 6;
    }
    return {std::move(out), replaced};
}

bool store(Settings& settings, const Field& field, const Item& item) {
    if (field.number && item.kind == Item::Kind::number) {
        settings.*field.number = item.number;
        return true;
    }
    if (field.flag && item.kind == Item::Kind::flag) {
        settings.*field.flag = item.flag;
        return true;
    }
    return false;  // a string, null, container or the other kind of scalar
}

const Field* field_named(std::string_view key) {
    for (const Field& field : FIELDS) {
        if (field.key == key) {
            return &field;
        }
    }
    return nullptr;
}

// The record an outline stands for under the format's rules, or none when they refuse it.
std::optional<Settings> settings_from(const Outline& outline) {
    Settings settings;
    switch (outline.top) {
        case Outline::Top::array: {
            if (outline.items.size() > std::size(FIELDS)) {
                return std::nullopt;
            }
            for (std::size_t i = 0; i < outline.items.size(); ++i) {
                if (!store(settings, FIELDS[i], outline.items[i])) {
                    return std::nullopt;
                }
            }
            return settings;
        }
        case Outline::Top::object: {
            std::vector<const Field*> seen;
            for (const Item& item : outline.items) {
                const Field* field = field_named(item.key);
                if (!field) {
                    continue;  // an unknown key, skipped with whatever it holds
                }
                for (const Field* other : seen) {
                    if (other == field) {
                        return std::nullopt;  // a known key twice
                    }
                }
                seen.push_back(field);
                if (!store(settings, *field, item)) {
                    return std::nullopt;
                }
            }
            return settings;
        }
        case Outline::Top::scalar:
            return std::nullopt;
    }
    return std::nullopt;
}

// ---- The on-air keys beside the six, read from the same outline by rules of their own.

constexpr std::string_view ON_AIR_NAMES[] = {
    "output_device", "key_port", "key_line",  "ptt_line", "ptt_lead_ms",
    "ptt_tail_ms",   "rig",      "weighting", "mycall",   "memories",
};

struct OnAirRead {
    OnAirSettings values;
    std::array<std::optional<Item>, std::size(ON_AIR_NAMES)> kept;  // each key's first value
    std::vector<std::string> noted;                                 // the keys noted, in order
};

std::optional<LineSetting> line_named(const std::string& text, bool none_too) {
    if (text == "dtr") {
        return LineSetting::dtr;
    }
    if (text == "rts") {
        return LineSetting::rts;
    }
    if (none_too && text == "none") {
        return LineSetting::none;
    }
    return std::nullopt;
}

// A text key's text: 1 to 1024 bytes, none of them a control character. The library's strings
// are UTF-8, where every byte of a character beyond ASCII is 0x80 or above.
bool usable_text(const std::string& text) {
    if (text.empty() || text.size() > clatterbox::ON_AIR_TEXT_MAX_BYTES) {
        return false;
    }
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
            return false;
        }
    }
    return true;
}

// The memories object's members: "F1" to "F12" (exactly), each a string that is a usable text
// or empty (no memory); the first of a twin counts. Each other member is noted as "memories".
// `other` is the same object read with the other surrogate stand-in.
void take_memories(OnAirRead& read, const Item& item, const Item& other) {
    std::array<bool, clatterbox::MEMORY_COUNT> seen{};
    for (std::size_t m = 0; m < item.members.size(); ++m) {
        const Item& member = item.members[m];
        std::optional<std::size_t> index;
        for (std::size_t i = 0; i < clatterbox::MEMORY_COUNT; ++i) {
            if (member.key == "F" + std::to_string(i + 1)) {
                index = i;
            }
        }
        if (!index || seen[*index]) {
            read.noted.emplace_back("memories");
            continue;
        }
        seen[*index] = true;
        const bool plain = other.members[m].text == member.text;
        if (member.kind != Item::Kind::string || !plain ||
            (!member.text.empty() && !usable_text(member.text))) {
            read.noted.emplace_back("memories");
            continue;
        }
        if (!member.text.empty()) {
            read.values.memories[*index] = member.text;
        }
    }
}

// Whether `item` can be the value of the key at `index`, and if so put into `values`. `plain` is
// whether the item's string read the same with both surrogate stand-ins (it holds none alone).
bool take_on_air(OnAirSettings& values, std::size_t index, const Item& item, bool plain) {
    const std::string_view name = ON_AIR_NAMES[index];
    if (name == "ptt_lead_ms" || name == "ptt_tail_ms" || name == "weighting") {
        const int min = name == "weighting" ? clatterbox::WEIGHTING_MIN : 0;
        const int max = name == "ptt_lead_ms"   ? clatterbox::PTT_LEAD_MAX_MS
                        : name == "ptt_tail_ms" ? clatterbox::PTT_TAIL_MAX_MS
                                                : clatterbox::WEIGHTING_MAX;
        if (item.kind != Item::Kind::number || !item.whole || *item.whole < min ||
            *item.whole > max) {
            return false;
        }
        (name == "ptt_lead_ms"   ? values.ptt_lead_ms
         : name == "ptt_tail_ms" ? values.ptt_tail_ms
                                 : values.weighting) = static_cast<int>(*item.whole);
        return true;
    }
    if (item.kind != Item::Kind::string || !plain || name == "memories") {
        return false;
    }
    if (name == "key_line" || name == "ptt_line") {
        const auto line = line_named(item.text, name == "ptt_line");
        if (!line) {
            return false;
        }
        (name == "key_line" ? values.key_line : values.ptt_line) = *line;
        return true;
    }
    if (!usable_text(item.text)) {
        return false;
    }
    (name == "output_device" ? values.output_device
     : name == "key_port"    ? values.key_port
     : name == "mycall"      ? values.mycall
                             : values.rig) = item.text;
    return true;
}

// `outline` and `other` are the same text's with two different stand-ins for lone surrogates.
OnAirRead on_air_from(const Outline& outline, const Outline& other) {
    OnAirRead read;
    if (outline.top != Outline::Top::object) {
        return read;
    }
    for (std::size_t i = 0; i < outline.items.size(); ++i) {
        const Item& item = outline.items[i];
        for (std::size_t index = 0; index < std::size(ON_AIR_NAMES); ++index) {
            if (item.key != ON_AIR_NAMES[index]) {
                continue;
            }
            if (read.kept[index]) {
                read.noted.emplace_back(ON_AIR_NAMES[index]);  // twice: the first counts
                continue;
            }
            read.kept[index] = item;
            if (ON_AIR_NAMES[index] == "memories" && item.kind == Item::Kind::object) {
                take_memories(read, item, other.items[i]);
                continue;
            }
            const bool plain = other.items[i].text == item.text;
            if (!take_on_air(read.values, index, item, plain)) {
                read.noted.emplace_back(ON_AIR_NAMES[index]);
            }
        }
    }
    if (read.values.ptt_line != LineSetting::none && read.values.ptt_line == read.values.key_line) {
        read.values.ptt_line = LineSetting::none;
        read.noted.emplace_back("ptt_line");
    }
    return read;
}

bool same_keys(const Outline& a, const Outline& b) {
    if (a.items.size() != b.items.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.items.size(); ++i) {
        if (a.items[i].key != b.items[i].key) {
            return false;
        }
    }
    return true;
}

// The whole reading: the six (none: the text is refused) and the on-air keys.
struct Reading {
    std::optional<Settings> settings;
    OnAirRead on_air;
};

Reading read_file(std::string_view text) {
    // The library takes a NUL byte for the end of its input, so "{}\0anything" would pass. No
    // JSON text holds a raw NUL (inside strings it must be escaped, outside it is no token).
    if (text.find('\0') != std::string_view::npos) {
        return {};
    }
    // The library skips a UTF-8 byte-order mark; the file format refuses one. Invalid UTF-8 needs
    // no check of its own: outside strings any byte above 0x7F is no token, and inside them the
    // library takes only well-formed UTF-8 (no overlong forms, no surrogates, nothing past
    // U+10FFFF).
    if (text.substr(0, 3) == "\xEF\xBB\xBF") {
        return {};
    }
    // A lone surrogate escape is valid JSON: the file loads when one stands anywhere in a skipped
    // value (an unknown key's, however deep). A key of the record itself is compared with the six
    // names, and a key holding one has no text to compare: such a file is refused. The library
    // refuses the escape everywhere, so it gets the text with a stand-in for each, twice with two
    // different stand-ins: a record key that holds one reads differently in the two outlines.
    const auto [text_a, replaced] = with_lone_surrogates_as(text, "fffd");
    const auto outline = outline_of(text_a);
    if (!outline) {
        return {};
    }
    std::optional<Outline> other = outline;
    if (replaced > 0) {
        other = outline_of(with_lone_surrogates_as(text, "fffe").first);
        if (!other || !same_keys(*outline, *other)) {
            return {};
        }
    }
    Reading reading{settings_from(*outline), {}};
    if (reading.settings) {
        reading.on_air = on_air_from(*outline, *other);
    }
    return reading;
}

std::optional<Settings> read_settings(std::string_view text) {
    return read_file(text).settings;
}

// The one value a kept JSON text holds, as the outline of a record holding it would show it.
std::optional<Item> item_of(std::string_view json) {
    const std::string record = "{\"k\": " + std::string(json) + "}";
    const auto outline = outline_of(with_lone_surrogates_as(record, "fffd").first);
    if (!outline || outline->items.size() != 1) {
        return std::nullopt;
    }
    return outline->items[0];
}

bool same_item(const Item& a, const Item& b) {
    return a.kind == b.kind && a.flag == b.flag && a.text == b.text && a.whole == b.whole &&
           (a.number == b.number || (std::isnan(a.number) && std::isnan(b.number)));
}

}  // namespace second

bool same_bits(float a, float b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

bool same_bits(const Settings& a, const Settings& b) {
    return a == b && same_bits(a.wpm, b.wpm) && same_bits(a.effective_wpm, b.effective_wpm) &&
           same_bits(a.tone_hz, b.tone_hz) && same_bits(a.volume, b.volume);
}

bool all_finite(const Settings& s) {
    return std::isfinite(s.wpm) && std::isfinite(s.effective_wpm) && std::isfinite(s.tone_hz) &&
           std::isfinite(s.volume);
}

std::string describe(const std::optional<Settings>& s) {
    if (!s) {
        return "refused";
    }
    char line[256];
    std::snprintf(
        line, sizeof line,
        "wpm %.9g, effective_wpm %.9g, farnsworth %d, tone_hz %.9g, volume %.9g, sound %d",
        double(s->wpm), double(s->effective_wpm), int(s->farnsworth), double(s->tone_hz),
        double(s->volume), int(s->sound));
    return line;
}

[[noreturn]] void fail(const char* what, const std::string& text,
                       const std::optional<Settings>& reader,
                       const std::optional<Settings>& second_reader) {
    std::fprintf(stderr, "settings_fuzz: %s\nreader: %s\nsecond reader: %s\ntext:\n%s\n", what,
                 describe(reader).c_str(), describe(second_reader).c_str(), text.c_str());
    std::abort();
}

// The keys a note names, in order: each note begins with its key in quotes.
std::vector<std::string> noted_keys(const std::vector<std::string>& notes) {
    std::vector<std::string> keys;
    for (const std::string& note : notes) {
        const auto end = note.find('"', 1);
        keys.push_back(note.substr(1, end == std::string::npos ? 0 : end - 1));
    }
    return keys;
}

// The reader and the second reader agree on the on-air keys of a text both load: the values, the
// keys noted, and each kept text, which stands in the input as it is and holds the value the
// second reader saw there. The harness's inputs (-max_len=4096) hold no value as long as the
// longest text kept, so the second reader has no such limit.
void check_on_air(const std::string& input) {
    const clatterbox::SettingsFile file = clatterbox::parse_settings_file(input);
    const second::OnAirRead expected = second::read_file(input).on_air;
    if (!(file.on_air == expected.values)) {
        fail("the two readers differ in the on-air keys", input, {}, {});
    }
    if (noted_keys(file.notes) != expected.noted) {
        fail("the two readers note different on-air keys", input, {}, {});
    }
    for (std::size_t key = 0; key < clatterbox::ON_AIR_KEY_COUNT; ++key) {
        const auto& kept = file.on_air_texts[key];
        if (kept.has_value() != expected.kept[key].has_value()) {
            fail("the two readers keep different on-air keys", input, {}, {});
        }
        if (!kept) {
            continue;
        }
        const auto item = second::item_of(*kept);
        if (input.find(*kept) == std::string::npos || !item ||
            !second::same_item(*item, *expected.kept[key])) {
            fail("an on-air key's text was not kept as it stood", input + "\nkept: " + *kept, {},
                 {});
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const auto loaded = clatterbox::parse_settings(input);
    const auto expected = second::read_settings(input);
    if (loaded.has_value() != expected.has_value() || (loaded && !(*loaded == *expected))) {
        fail("the two readers differ", input, loaded, expected);
    }
    if (!loaded) {
        return 0;
    }
    check_on_air(input);
    const clatterbox::SettingsFile file = clatterbox::parse_settings_file(input);
    const std::string text = clatterbox::settings_text(file);
    const auto again = clatterbox::parse_settings(text);
    const auto again_second = second::read_settings(text);
    if (!all_finite(*loaded)) {
        // An infinity is written as null, and null makes the file invalid.
        if (again || again_second) {
            fail("a record with an infinity was written as a loadable file", text, again,
                 again_second);
        }
        return 0;
    }
    // Bit for bit, so that the sign of a zero survives too; and the second reader must read the
    // written text the same, so that the writer and the reader cannot agree on a text that is not
    // the format.
    if (!again || !same_bits(*again, *loaded) || !again_second ||
        !same_bits(*again_second, *loaded)) {
        fail("a loaded record read back different after saving", text, again, again_second);
    }
    // The on-air keys read back as they were read, their texts as they were kept, and the second
    // reader agrees on the written text too.
    const clatterbox::SettingsFile file_again = clatterbox::parse_settings_file(text);
    if (file_again.on_air != file.on_air || file_again.on_air_texts != file.on_air_texts) {
        fail("the on-air keys read back different after saving", text, again, again_second);
    }
    check_on_air(text);
    return 0;
}
