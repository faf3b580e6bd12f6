// libFuzzer target for the settings reader: arbitrary bytes must never crash it, it must load what
// a second reader of the same format, written apart from it on nlohmann-json, loads, and every
// record it loads must survive being written and read again by both.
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

#include <nlohmann/json.hpp>

#include "settings/settings.h"

namespace {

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
    enum class Kind { number, flag, other };
    std::string key;  // empty for an array element
    Kind kind = Kind::other;
    float number = 0.0f;
    bool flag = false;
};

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
        return add_number(static_cast<float>(value));
    }
    bool number_unsigned(number_unsigned_t value) override {
        return add_number(static_cast<float>(value));
    }
    // The library has already refused a number beyond the double range (its error 406), anywhere
    // in the text, also in a skipped value: the format refuses such a file whole.
    bool number_float(number_float_t, const string_t& token) override {
        return add_number(nearest_float(token));
    }
    bool string(string_t&) override { return add({}); }
    bool binary(binary_t&) override { return false; }  // JSON text has none

    bool start_object(std::size_t) override { return open(Outline::Top::object); }
    bool start_array(std::size_t) override { return open(Outline::Top::array); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }

    bool key(string_t& key) override {
        if (depth_ == 1) {
            key_ = std::move(key);
        }
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }

  private:
    bool add_number(float value) { return add({.kind = Item::Kind::number, .number = value}); }

    // A value at the top itself leaves the outline a scalar; below the first level it is skipped.
    bool add(Item item) {
        if (depth_ == 1) {
            item.key = std::move(key_);
            outline.items.push_back(std::move(item));
        }
        return true;
    }

    bool open(Outline::Top top) {
        if (depth_ == 0) {
            outline.top = top;
        } else {
            add({});
        }
        ++depth_;
        return true;
    }

    bool close() {
        --depth_;
        return true;
    }

    std::size_t depth_ = 0;  // containers open around the next event
    std::string key_;        // the key of the top object's member whose value comes next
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

std::optional<Settings> read_settings(std::string_view text) {
    // The library takes a NUL byte for the end of its input, so "{}\0anything" would pass. No
    // JSON text holds a raw NUL (inside strings it must be escaped, outside it is no token).
    if (text.find('\0') != std::string_view::npos) {
        return std::nullopt;
    }
    // The library skips a UTF-8 byte-order mark; the file format refuses one. Invalid UTF-8 needs
    // no check of its own: outside strings any byte above 0x7F is no token, and inside them the
    // library takes only well-formed UTF-8 (no overlong forms, no surrogates, nothing past
    // U+10FFFF).
    if (text.substr(0, 3) == "\xEF\xBB\xBF") {
        return std::nullopt;
    }
    // A lone surrogate escape is valid JSON: the file loads when one stands anywhere in a skipped
    // value (an unknown key's, however deep). A key of the record itself is compared with the six
    // names, and a key holding one has no text to compare: such a file is refused. The library
    // refuses the escape everywhere, so it gets the text with a stand-in for each, twice with two
    // different stand-ins: a record key that holds one reads differently in the two outlines.
    const auto [text_a, replaced] = with_lone_surrogates_as(text, "fffd");
    const auto outline = outline_of(text_a);
    if (!outline) {
        return std::nullopt;
    }
    if (replaced > 0) {
        const auto other = outline_of(with_lone_surrogates_as(text, "fffe").first);
        if (!other || !same_keys(*outline, *other)) {
            return std::nullopt;
        }
    }
    return settings_from(*outline);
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
    const std::string text = clatterbox::settings_text(*loaded);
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
    return 0;
}
