// The settings file: which file contents load as which record, the exact text written, round trips,
// and the file handling around them (folders, failed writes, unreadable and hostile files).
#include "settings/settings.h"

#include "platform/process.h"
#include "unprivileged.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <optional>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace clatterbox {

// Readable failures: gtest prints the six fields instead of bytes.
void PrintTo(const Settings& s, std::ostream* os) {
    *os << "{wpm " << s.wpm << ", effective_wpm " << s.effective_wpm << ", farnsworth "
        << s.farnsworth << ", tone_hz " << s.tone_hz << ", volume " << s.volume << ", sound "
        << s.sound << "}";
}

namespace {

namespace fs = std::filesystem;

constexpr float INF = std::numeric_limits<float>::infinity();
const Settings DEFAULTS{};
// A file's contents before a save, and what the save writes.
const Settings OLD_SETTINGS{.wpm = 33.0f};
const Settings NEW_SETTINGS{.wpm = 44.0f, .sound = false};

void set_env(const char* name, const std::optional<std::string>& value) {
#ifdef _WIN32
    ::SetEnvironmentVariableA(name, value ? value->c_str() : nullptr);
#else
    if (value) {
        ::setenv(name, value->c_str(), 1);
    } else {
        ::unsetenv(name);
    }
#endif
}

std::optional<std::string> get_env(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
}

std::string read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_bytes(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

// Each test gets its own empty folder with CLATTERBOX_CONFIG pointing at settings.json inside it;
// the environment the test changes is put back afterwards.
class SettingsFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char* name : ENV_NAMES) {
            saved_env_.push_back(get_env(name));
        }
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string(info->test_suite_name()) + "-" + info->name();
        for (char& c : name) {
            if (!std::isalnum(static_cast<unsigned char>(c))) {
                c = '-';
            }
        }
        folder_ = fs::temp_directory_path() /
                  ("clatterbox-settings-" + std::to_string(current_process_id()) + "-" + name);
        fs::remove_all(folder_);
        fs::create_directories(folder_);
        file_ = folder_ / "settings.json";
        set_env("CLATTERBOX_CONFIG", file_.string());
    }

    void TearDown() override {
        for (std::size_t i = 0; i < std::size(ENV_NAMES); ++i) {
            set_env(ENV_NAMES[i], saved_env_[i]);
        }
        std::error_code ignored;
        fs::permissions(folder_, fs::perms::owner_all, fs::perm_options::add, ignored);
        fs::remove_all(folder_, ignored);
    }

    static constexpr const char* ENV_NAMES[] = {"CLATTERBOX_CONFIG", "XDG_CONFIG_HOME", "HOME"};
    std::vector<std::optional<std::string>> saved_env_;
    fs::path folder_;
    fs::path file_;
};

// ---------------------------------------------------------------------------------------------
// File contents against the record they load. `expected` none: the file is invalid, so loading
// gives all six defaults and parse_settings says so.

struct ContentCase {
    const char* name;
    std::string text;
    std::optional<Settings> expected;
};

void PrintTo(const ContentCase& c, std::ostream* os) {
    *os << c.name;
}

using S = Settings;

// An ASCII text as UTF-16 in either byte order, with or without its byte-order mark.
std::string utf16(std::string_view ascii, bool little_endian, bool mark) {
    std::string bytes = mark ? (little_endian ? "\xFF\xFE" : "\xFE\xFF") : "";
    for (char c : ascii) {
        bytes += little_endian ? std::string{c, '\0'} : std::string{'\0', c};
    }
    return bytes;
}

const ContentCase CONTENT_CASES[] = {
    // Empty and blank files.
    {"empty_file", "", std::nullopt},
    {"only_whitespace", " \t\r\n", std::nullopt},
    {"empty_object", "{}", DEFAULTS},
    {"one_key", R"({"wpm": 25})", S{.wpm = 25.0f}},
    {"all_six_in_another_order",
     R"({"sound": false, "volume": 0.25, "tone_hz": 700, "farnsworth": true,
         "effective_wpm": 15, "wpm": 25})",
     S{25.0f, 15.0f, true, 700.0f, 0.25f, false}},
    {"every_allowed_whitespace_kind", "\r\n\t {\t\"wpm\"\r\n:\n 25 \t}\r\n ", S{.wpm = 25.0f}},
    // Encodings: only UTF-8 without a byte-order mark.
    {"utf8_byte_order_mark", "\xEF\xBB\xBF{\"wpm\": 25}", std::nullopt},
    {"utf16le_with_mark", utf16(R"({"wpm": 25})", true, true), std::nullopt},
    {"utf16be_without_mark", utf16(R"({"wpm": 25})", false, false), std::nullopt},
    {"invalid_utf8_in_unknown_string", "{\"note\": \"\xC3\x28\", \"wpm\": 25}", std::nullopt},
    {"overlong_utf8_in_unknown_string", "{\"note\": \"\xC0\xAF\", \"wpm\": 25}", std::nullopt},
    {"utf8_surrogate_in_unknown_string", "{\"note\": \"\xED\xA0\x80\", \"wpm\": 25}", std::nullopt},
    {"truncated_utf8_at_end", "{\"wpm\": 25}\xE2\x99", std::nullopt},
    {"valid_utf8_in_unknown_string", "{\"note\": \"caf\xC3\xA9 \xE2\x99\xAA\", \"wpm\": 25}",
     S{.wpm = 25.0f}},
    // White space beyond the four JSON kinds.
    {"form_feed", "{\f\"wpm\": 25}", std::nullopt},
    {"vertical_tab", "{\v\"wpm\": 25}", std::nullopt},
    {"no_break_space", "{\xC2\xA0\"wpm\": 25}", std::nullopt},
    {"nul_after_value", std::string("{\"wpm\": 25}\0", 12), std::nullopt},
    {"nul_then_text_after_value", std::string("{\"wpm\": 25}\0{}x", 15), std::nullopt},
    // Numbers: any JSON number to the nearest float; past float range infinity, past double
    // range invalid.
    {"integer_tone", R"({"tone_hz": 700})", S{.tone_hz = 700.0f}},
    {"exponent_forms", R"({"wpm": 2.5e1, "effective_wpm": 1E1, "volume": 25e-2})",
     S{.wpm = 25.0f, .effective_wpm = 10.0f, .volume = 0.25f}},
    {"nearest_float_of_fraction", R"({"volume": 0.1})", S{.volume = 0.1f}},
    {"beyond_float_range_is_infinity", R"({"wpm": 1e39, "effective_wpm": -1e39})",
     S{.wpm = INF, .effective_wpm = -INF}},
    {"largest_float_text_stays_finite", R"({"wpm": 3.4028235e38})", S{.wpm = FLT_MAX}},
    {"beyond_double_range", R"({"wpm": 1e400})", std::nullopt},
    {"beyond_double_range_negative", R"({"tone_hz": -1e400})", std::nullopt},
    {"beyond_double_range_as_digits", "{\"wpm\": 1" + std::string(400, '0') + "}", std::nullopt},
    {"beyond_double_range_unknown_key", R"({"big": 1e400, "wpm": 25})", std::nullopt},
    {"below_smallest_double_is_zero", R"({"volume": 1e-400})", S{.volume = 0.0f}},
    {"negative_zero", R"({"volume": -0.0})", S{.volume = -0.0f}},
    {"large_integer", R"({"tone_hz": 18446744073709551615})",
     S{.tone_hz = 18446744073709551615.0f}},
    {"negative_integer", R"({"tone_hz": -300})", S{.tone_hz = -300.0f}},
    {"leading_zero", R"({"wpm": 025})", std::nullopt},
    {"leading_plus", R"({"wpm": +25})", std::nullopt},
    {"bare_fraction", R"({"volume": .5})", std::nullopt},
    {"nan_literal", R"({"wpm": NaN})", std::nullopt},
    {"negative_integer_zero", R"({"volume": -0})", S{.volume = -0.0f}},
    {"fraction_without_digits", R"({"wpm": 1.})", std::nullopt},
    {"exponent_without_digits", R"({"wpm": 1e})", std::nullopt},
    {"exponent_sign_without_digits", R"({"wpm": 1e+})", std::nullopt},
    {"minus_alone", R"({"wpm": -})", std::nullopt},
    {"minus_before_fraction", R"({"wpm": -.5})", std::nullopt},
    {"exponent_with_plus_and_leading_zeros", R"({"wpm": 2.5E+001})", S{.wpm = 25.0f}},
    // Numbers of any length: beyond the digits kept, what is left out still decides the rounding.
    {"thousand_digit_integer_is_beyond_double_range", "{\"wpm\": 1" + std::string(1000, '0') + "}",
     std::nullopt},
    {"thousand_digit_integer_within_double_range",
     "{\"wpm\": 1" + std::string(1000, '0') + "e-990}", S{.wpm = 1e10f}},
    {"long_fraction_of_zeros", "{\"wpm\": 25." + std::string(3000, '0') + "}", S{.wpm = 25.0f}},
    {"many_leading_fraction_zeros_underflow", "{\"volume\": 0." + std::string(3000, '0') + "1}",
     S{.volume = 0.0f}},
    {"many_leading_fraction_zeros_with_exponent",
     "{\"volume\": 0." + std::string(3000, '0') + "25e3001}", S{.volume = 2.5f}},
    // 1 + 2^-24 lies exactly halfway between 1 and the next float: ties go to the even 1.0;
    // a nonzero digit thousands of places later tips it up.
    {"halfway_rounds_to_even", R"({"volume": 1.000000059604644775390625})", S{.volume = 1.0f}},
    {"halfway_tipped_by_far_digit",
     "{\"volume\": 1.000000059604644775390625" + std::string(3000, '0') + "1}",
     S{.volume = 1.00000012f}},
    {"exponent_of_many_digits", "{\"volume\": 1e-" + std::string(3000, '9') + "}",
     S{.volume = 0.0f}},
    {"huge_exponent_in_unknown_value", "{\"n\": 1e" + std::string(30, '9') + ", \"wpm\": 25}",
     std::nullopt},
    {"infinity_literal", R"({"wpm": Infinity})", std::nullopt},
    // Keys: exact, unknown ones skipped with whatever value they hold, known ones at most once.
    {"key_in_capitals_is_unknown", R"({"WPM": 30})", DEFAULTS},
    {"key_in_mixed_case_beside_real_one", R"({"Wpm": 30, "wpm": 25})", S{.wpm = 25.0f}},
    {"unknown_keys_with_nested_values",
     R"({"extra": {"a": [1, {"b": null}], "wpm": 99, "sound": "x"}, "wpm": 25,
         "list": [[], {}, [[true]]], "text": "s", "none": null, "flag": false})",
     S{.wpm = 25.0f}},
    {"unknown_key_twice", R"({"x": 1, "x": [2], "wpm": 25})", S{.wpm = 25.0f}},
    {"known_key_twice", R"({"wpm": 25, "wpm": 25})", std::nullopt},
    {"known_key_twice_by_escape", R"({"wpm": 25, "\u0077pm": 30})", std::nullopt},
    {"escaped_known_key", R"({"\u0077pm": 30})", S{.wpm = 30.0f}},
    {"empty_key", R"({"": 1, "wpm": 25})", S{.wpm = 25.0f}},
    {"long_unknown_key_starting_with_known_name",
     R"({"wpm_and_then_some_more_text_to_pass_32_bytes": 1})", DEFAULTS},
    // Strings: every escape, nothing unescaped below U+0020. A lone UTF-16 surrogate escape is
    // valid JSON: skipped with an unknown key's value wherever it stands in it, refused in a key of
    // the record itself, whose text is compared with the six names.
    {"every_escape", R"({"n": "\"\\\/\b\f\n\r\t\u00e9\uD83D\uDE00", "wpm": 25})", S{.wpm = 25.0f}},
    {"unknown_escape", R"({"n": "\x", "wpm": 25})", std::nullopt},
    {"short_unicode_escape", R"({"n": "\u12", "wpm": 25})", std::nullopt},
    {"bad_hex_in_unicode_escape", R"({"n": "\u12G4", "wpm": 25})", std::nullopt},
    {"raw_tab_in_string", "{\"n\": \"a\tb\", \"wpm\": 25}", std::nullopt},
    {"raw_line_feed_in_string", "{\"n\": \"a\nb\", \"wpm\": 25}", std::nullopt},
    {"unclosed_string", R"({"n": "abc)", std::nullopt},
    {"lone_high_surrogate_in_unknown_value", R"({"n": "\ud83d", "wpm": 27})", S{.wpm = 27.0f}},
    {"lone_low_surrogate_in_unknown_value", R"({"n": "x\uDC00y", "wpm": 27})", S{.wpm = 27.0f}},
    {"high_surrogate_then_other_escape", R"({"n": "\ud83d\u0041", "wpm": 27})", S{.wpm = 27.0f}},
    {"two_high_surrogates", R"({"n": "\ud83d\ud83d\ude00", "wpm": 27})", S{.wpm = 27.0f}},
    {"lone_surrogate_deep_in_unknown_value", R"({"n": [{"k": ["\ud83d"]}], "wpm": 27})",
     S{.wpm = 27.0f}},
    {"lone_surrogate_in_nested_key", R"({"n": {"\udc00": 1}, "wpm": 27})", S{.wpm = 27.0f}},
    {"lone_surrogate_in_record_key", R"({"\ud83d": 1, "wpm": 27})", std::nullopt},
    {"lone_low_surrogate_in_record_key", R"({"wpm\udc00": 1})", std::nullopt},
    {"surrogate_pair_in_record_key", R"({"\ud83d\ude00": 1, "wpm": 27})", S{.wpm = 27.0f}},
    {"lone_surrogate_for_float", R"({"wpm": "\ud83d"})", std::nullopt},
    {"flag_key_twice", R"({"sound": true, "sound": true})", std::nullopt},
    // Values of the wrong kind.
    {"string_for_float", R"({"wpm": "25"})", std::nullopt},
    {"null_for_float", R"({"volume": null})", std::nullopt},
    {"flag_for_float", R"({"wpm": true})", std::nullopt},
    {"array_for_float", R"({"wpm": [25]})", std::nullopt},
    {"object_for_float", R"({"volume": {}})", std::nullopt},
    {"number_for_flag", R"({"sound": 1})", std::nullopt},
    {"zero_for_flag", R"({"farnsworth": 0})", std::nullopt},
    {"string_for_flag", R"({"sound": "true"})", std::nullopt},
    {"null_for_flag", R"({"farnsworth": null})", std::nullopt},
    // Exactly one value, strict syntax.
    {"text_after_closing_brace", R"({"wpm": 25}x)", std::nullopt},
    {"two_objects", R"({"wpm": 25} {})", std::nullopt},
    {"extra_closing_brace", "{\"wpm\": 25}\n}", std::nullopt},
    {"whitespace_after_value", "{\"wpm\": 25}\n\n", S{.wpm = 25.0f}},
    {"unclosed_object", R"({"wpm": 25)", std::nullopt},
    {"line_comment", "// speeds\n{\"wpm\": 25}", std::nullopt},
    {"block_comment", R"({/* speed */ "wpm": 25})", std::nullopt},
    {"trailing_comma_object", R"({"wpm": 25,})", std::nullopt},
    {"trailing_comma_array", "[25,]", std::nullopt},
    {"single_quotes", "{'wpm': 25}", std::nullopt},
    {"unquoted_key", "{wpm: 25}", std::nullopt},
    {"missing_colon", R"({"wpm" 25})", std::nullopt},
    {"missing_comma", "[25 15]", std::nullopt},
    {"double_comma", R"({"wpm": 25,, "volume": 1})", std::nullopt},
    {"leading_comma", "[,25]", std::nullopt},
    {"mismatched_brackets", R"({"n": [1}, "wpm": 25})", std::nullopt},
    {"mismatched_braces", R"({"n": {"a": 1], "wpm": 25})", std::nullopt},
    {"misspelt_literal", R"({"sound": ture})", std::nullopt},
    {"literal_cut_short", R"({"sound": fals})", std::nullopt},
    {"literal_with_tail", R"({"sound": truex})", std::nullopt},
    {"key_that_is_a_number", R"({1: 25})", std::nullopt},
    // The array form: fields in declaration order, at most six.
    {"empty_array", "[]", DEFAULTS},
    {"array_of_three", "[25, 15, true]",
     S{.wpm = 25.0f, .effective_wpm = 15.0f, .farnsworth = true}},
    {"array_of_six", "[25, 15, true, 700, 0.25, false]",
     S{25.0f, 15.0f, true, 700.0f, 0.25f, false}},
    {"array_of_seven", "[25, 15, true, 700, 0.25, false, 1]", std::nullopt},
    {"array_with_wrong_kind", "[25, 15, 1]", std::nullopt},
    {"array_with_null", "[null]", std::nullopt},
    {"array_with_nested_array", "[[25]]", std::nullopt},
    {"array_with_object", "[25, {}]", std::nullopt},
    // Anything else at the top.
    {"top_number", "25", std::nullopt},
    {"top_string", "\"wpm\"", std::nullopt},
    {"top_null", "null", std::nullopt},
    {"top_true", "true", std::nullopt},
};

class SettingsContentTest : public SettingsFileTest,
                            public ::testing::WithParamInterface<ContentCase> {};

TEST_P(SettingsContentTest, LoadsExpectedRecordAndLeavesFileUntouched) {
    const ContentCase& c = GetParam();
    write_bytes(file_, c.text);

    EXPECT_EQ(parse_settings(c.text), c.expected);
    EXPECT_EQ(load_settings(), c.expected.value_or(DEFAULTS));
    // Loading writes nothing: the file keeps its bytes and no other file appears.
    EXPECT_EQ(read_bytes(file_), c.text);
    EXPECT_EQ(names_in(folder_), std::set<std::string>{"settings.json"});
}

INSTANTIATE_TEST_SUITE_P(Contents, SettingsContentTest, ::testing::ValuesIn(CONTENT_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SettingsContent, NegativeZeroKeepsItsSign) {
    // Equality cannot see the sign; the written file would.
    const auto loaded = parse_settings(R"({"volume": -0.0})");
    ASSERT_TRUE(loaded);
    EXPECT_TRUE(std::signbit(loaded->volume));
}

// ---------------------------------------------------------------------------------------------
// The written text.

TEST(SettingsText, DefaultsAreEightExactLines) {
    EXPECT_EQ(settings_text(DEFAULTS),
              "{\n"
              "  \"wpm\": 20.0,\n"
              "  \"effective_wpm\": 12.0,\n"
              "  \"farnsworth\": false,\n"
              "  \"tone_hz\": 650.0,\n"
              "  \"volume\": 0.5,\n"
              "  \"sound\": true\n"
              "}");
}

TEST(SettingsText, UnusualValuesAndInfinity) {
    const Settings s{22.5f, 1e30f, true, INF, 0.37f, false};
    const std::string text = settings_text(s);
    EXPECT_EQ(text,
              "{\n"
              "  \"wpm\": 22.5,\n"
              "  \"effective_wpm\": 1000000015047466219876688855040.0,\n"
              "  \"farnsworth\": true,\n"
              "  \"tone_hz\": null,\n"
              "  \"volume\": 0.37,\n"
              "  \"sound\": false\n"
              "}");
    // A null float makes the file invalid: it loads as all six defaults.
    EXPECT_EQ(parse_settings(text), std::nullopt);
}

TEST(SettingsText, FloatTexts) {
    const struct {
        float value;
        const char* text;
    } cases[] = {
        {20.0f, "20.0"},                                         // whole numbers get ".0"
        {0.5f, "0.5"},                                           //
        {0.37f, "0.37"},                                         // shortest, not 0.370000005
        {0.1f, "0.1"},                                           //
        {-0.0f, "-0.0"},                                         // the sign survives
        {1e-7f, "0.0000001"},                                    // plain, never 1e-07
        {16777216.0f, "16777216.0"},                             //
        {FLT_MAX, "340282346638528859811704183484516925440.0"},  // plain at the top of the range
        {std::numeric_limits<float>::denorm_min(),
         "0.000000000000000000000000000000000000000000001"},  // and at the bottom
        {INF, "null"},                                        //
        {-INF, "null"},                                       //
        {std::numeric_limits<float>::quiet_NaN(), "null"},    //
    };
    for (const auto& c : cases) {
        EXPECT_EQ(format_setting_float(c.value), c.text) << c.value;
    }
}

// ---------------------------------------------------------------------------------------------
// Round trips: every finite float written reads back as the same float.

TEST(SettingsRoundTrip, FloatsSpreadOverEveryExponent) {
    // Every 131071st bit pattern: dozens of floats of every exponent and sign, subnormals too.
    for (std::uint64_t bits = 0; bits <= 0xFFFFFFFFu; bits += 131071) {
        const auto raw = static_cast<std::uint32_t>(bits);
        float value = 0.0f;
        std::memcpy(&value, &raw, sizeof value);
        if (!std::isfinite(value)) {
            continue;
        }
        const auto loaded = parse_settings(settings_text(Settings{.volume = value}));
        ASSERT_TRUE(loaded) << value;
        ASSERT_EQ(std::memcmp(&loaded->volume, &value, sizeof value), 0)
            << format_setting_float(value);
    }
}

TEST_F(SettingsFileTest, SaveThenLoadGivesEqualRecords) {
    const Settings records[] = {
        DEFAULTS,
        Settings{5.0f, 3.0f, true, 300.0f, 0.0f, false},          // every control at its minimum
        Settings{50.0f, 50.0f, false, 1200.0f, 1.0f, true},       // and at its maximum
        Settings{22.5f, 1e30f, true, 1e-30f, 0.37f, false},       // magnitudes no control gives
        Settings{FLT_MAX, -FLT_MAX, true, FLT_MIN, -0.0f, true},  // float range edges
    };
    for (const Settings& s : records) {
        save_settings(*settings_path(), s);
        EXPECT_EQ(load_settings(), s);
    }
    EXPECT_EQ(names_in(folder_), std::set<std::string>{"settings.json"});  // no temporary left
}

TEST_F(SettingsFileTest, SaveReplacesLongerOldContents) {
    write_bytes(file_, "{\"wpm\": 33, \"note\": \"" + std::string(1000, 'x') + "\"}");
    const Settings s{.wpm = 25.0f};
    save_settings(file_, s);
    EXPECT_EQ(read_bytes(file_), settings_text(s));
}

// ---------------------------------------------------------------------------------------------
// Where the file lives and what happens around it.

TEST_F(SettingsFileTest, FirstSaveCreatesMissingFolders) {
    const fs::path nested = folder_ / "a" / "b" / "settings.json";
    set_env("CLATTERBOX_CONFIG", nested.string());
    EXPECT_EQ(load_settings(), DEFAULTS);
    EXPECT_FALSE(fs::exists(folder_ / "a"));  // loading creates nothing

    const Settings s{.wpm = 30.0f, .sound = false};
    save_settings(*settings_path(), s);
    EXPECT_EQ(read_bytes(nested), settings_text(s));
    EXPECT_EQ(load_settings(), s);
}

TEST_F(SettingsFileTest, MissingFileGivesDefaultsAndIsNotCreated) {
    EXPECT_EQ(load_settings(), DEFAULTS);
    EXPECT_TRUE(names_in(folder_).empty());
}

TEST_F(SettingsFileTest, TargetThatIsAFolderIsLeftAlone) {
    fs::create_directories(file_ / "inside");
    EXPECT_EQ(load_settings(), DEFAULTS);
    save_settings(file_, Settings{.wpm = 30.0f});
    EXPECT_TRUE(fs::is_directory(file_ / "inside"));
    EXPECT_EQ(names_in(folder_), std::set<std::string>{"settings.json"});  // temporary removed
}

TEST_F(SettingsFileTest, ParentThatIsAFileMakesSaveAndLoadFailSilently) {
    write_bytes(folder_ / "plain", "not a folder");
    const fs::path inside = folder_ / "plain" / "settings.json";
    set_env("CLATTERBOX_CONFIG", inside.string());
    EXPECT_EQ(load_settings(), DEFAULTS);
    save_settings(inside, Settings{.wpm = 30.0f});
    EXPECT_EQ(read_bytes(folder_ / "plain"), "not a folder");
    EXPECT_EQ(names_in(folder_), std::set<std::string>{"plain"});
}

TEST_F(SettingsFileTest, EmptyConfigVariableIsAnEmptyPathThatNeverWorks) {
    set_env("CLATTERBOX_CONFIG", "");
    ASSERT_EQ(settings_path(), fs::path());
    EXPECT_EQ(load_settings(), DEFAULTS);
    // Saving to the empty path must not drop a file (not even a temporary) in the working folder.
    const fs::path before = fs::current_path();
    fs::current_path(folder_);
    save_settings(*settings_path(), Settings{.wpm = 30.0f});
    fs::current_path(before);
    EXPECT_TRUE(names_in(folder_).empty());
}

// The id of a process that is certainly not running.
unsigned long dead_process_id() {
#ifdef _WIN32
    return 4294967292ul;  // process ids are multiples of four far below this
#else
    const pid_t child = ::fork();
    if (child == 0) {
        ::_exit(0);
    }
    ::waitpid(child, nullptr, 0);  // reaped: the id is free again
    return static_cast<unsigned long>(child);
#endif
}

TEST_F(SettingsFileTest, SaveRemovesTemporaryFilesOfDeadProcesses) {
    // Left by saves that were killed before they completed, where the system gives no unnamed
    // temporary files; and by this process's id in an earlier life (ids are reused).
    const std::string dead = std::to_string(dead_process_id());
    const std::string own = std::to_string(current_process_id());
    const std::set<std::string> stale = {
        "settings.json.tmp-" + dead + "-0",
        "settings.json.tmp-" + dead + "-17",
        "settings.json.tmp-" + own + "-999",
    };
    // Not to be touched: other names, and (where a running process's id is known for sure: the
    // first process never ends) a running process's.
    std::set<std::string> kept = {
        "settings.json.tmp-" + dead,         "settings.json.tmp-x-1",
        "settings.json.tmp-" + dead + "-1a", "other.json.tmp-" + dead + "-0",
        "settings.json.tmp-" + dead + "-",
    };
#ifndef _WIN32
    kept.insert("settings.json.tmp-1-3");
#endif
    for (const auto& name : stale) {
        write_bytes(folder_ / name, "{\n  \"wpm\": 2");
    }
    for (const auto& name : kept) {
        write_bytes(folder_ / name, "x");
    }
    save_settings(file_, NEW_SETTINGS);
    std::set<std::string> expected = kept;
    expected.insert("settings.json");
    EXPECT_EQ(names_in(folder_), expected);
    EXPECT_EQ(load_settings(), NEW_SETTINGS);
}

#ifndef _WIN32

TEST_F(SettingsFileTest, FailedWriteLeavesOldFileIntact) {
    // A full disk in the middle of the write, made real with a file-size limit of 16 bytes (which
    // stops root too, unlike a read-only folder): writing in place would leave a truncated file
    // that loads as all defaults.
    const Settings old_settings{.wpm = 33.0f, .farnsworth = true};
    save_settings(file_, old_settings);
    const std::string old_text = read_bytes(file_);

    {
        const test::FileSizeLimit full_disk(16);
        ASSERT_TRUE(full_disk.ok());
        save_settings(file_, Settings{.wpm = 40.0f});
    }

    EXPECT_EQ(read_bytes(file_), old_text);
    EXPECT_EQ(load_settings(), old_settings);
    EXPECT_EQ(names_in(folder_), std::set<std::string>{"settings.json"});  // temporary removed
}

// What a save does with what it finds at the settings path. A replacement (new file, then
// rename) must never do worse than writing in place: where writing in place would work and the
// replacement cannot, it writes in place; where the replacement would lose something (hard
// links, the owner) it writes in place; what is read-only or not a regular file it leaves alone.
struct SaveCase {
    const char* name;
    // Run the save as a user whom permissions stop: as root, in a child process that has become
    // "nobody", so that these cases are tested whoever runs the tests.
    bool unprivileged;
    // Arranges the folder and returns the path the save is given.
    fs::path (*arrange)(const fs::path& folder);
    // Checks the folder afterwards.
    void (*check)(const fs::path& folder);
};

void PrintTo(const SaveCase& c, std::ostream* os) {
    *os << c.name;
}

fs::path old_settings_file(const fs::path& folder) {
    const fs::path file = folder / "settings.json";
    write_bytes(file, settings_text(OLD_SETTINGS));
    return file;
}

fs::perms mode_of(const fs::path& path) {
    return fs::status(path).permissions() & fs::perms::all;
}

// A character device of the test's own, like /dev/null (as root the save must not replace it;
// a test that failed would then replace only this one). Others cannot make one: they get
// /dev/null itself, which they could not replace anyway.
fs::path null_device(const fs::path& folder) {
    const fs::path own = folder / "null";
    if (::mknod(own.c_str(), S_IFCHR | 0666, ::makedev(1, 3)) == 0) {
        return own;
    }
    return "/dev/null";
}

const SaveCase SAVE_CASES[] = {
    {"read_only_folder_writable_file", true,
     [](const fs::path& folder) {
         const fs::path file = old_settings_file(folder);
         fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
         return file;
     },
     [](const fs::path& folder) {
         EXPECT_EQ(read_bytes(folder / "settings.json"), settings_text(NEW_SETTINGS));
         EXPECT_EQ(names_in(folder), std::set<std::string>{"settings.json"});
     }},
    {"read_only_file", false,
     [](const fs::path& folder) {
         const fs::path file = old_settings_file(folder);
         fs::permissions(file,
                         fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
         return file;
     },
     [](const fs::path& folder) {
         EXPECT_EQ(read_bytes(folder / "settings.json"), settings_text(OLD_SETTINGS));
         EXPECT_EQ(mode_of(folder / "settings.json"),
                   fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
         EXPECT_EQ(names_in(folder), std::set<std::string>{"settings.json"});
     }},
    {"read_only_file_unprivileged", true,
     [](const fs::path& folder) {
         const fs::path file = old_settings_file(folder);
         fs::permissions(file, fs::perms::owner_read);
         return file;
     },
     [](const fs::path& folder) {
         EXPECT_EQ(read_bytes(folder / "settings.json"), settings_text(OLD_SETTINGS));
         EXPECT_EQ(names_in(folder), std::set<std::string>{"settings.json"});
     }},
    {"read_only_file_and_folder", true,
     [](const fs::path& folder) {
         const fs::path file = old_settings_file(folder);
         fs::permissions(file, fs::perms::owner_read);
         fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
         return file;
     },
     [](const fs::path& folder) {
         EXPECT_EQ(read_bytes(folder / "settings.json"), settings_text(OLD_SETTINGS));
         EXPECT_EQ(names_in(folder), std::set<std::string>{"settings.json"});
     }},
    {"hard_linked_file", false,
     [](const fs::path& folder) {
         const fs::path file = old_settings_file(folder);
         fs::create_hard_link(file, folder / "other-name.json");
         return file;
     },
     [](const fs::path& folder) {
         EXPECT_EQ(read_bytes(folder / "settings.json"), settings_text(NEW_SETTINGS));
         EXPECT_EQ(read_bytes(folder / "other-name.json"), settings_text(NEW_SETTINGS));
         EXPECT_EQ(fs::hard_link_count(folder / "settings.json"), 2u);
     }},
    {"character_device", false, [](const fs::path& folder) { return null_device(folder); },
     [](const fs::path& folder) {
         const fs::path device = fs::exists(folder / "null") ? folder / "null" : "/dev/null";
         EXPECT_TRUE(fs::is_character_file(fs::symlink_status(device)));
     }},
    {"symbolic_link_to_character_device", false,
     [](const fs::path& folder) {
         fs::create_symlink(null_device(folder), folder / "settings.json");
         return folder / "settings.json";
     },
     [](const fs::path& folder) {
         EXPECT_TRUE(fs::is_symlink(fs::symlink_status(folder / "settings.json")));
         EXPECT_TRUE(fs::is_character_file(fs::status(folder / "settings.json")));
     }},
    {"fifo", false,
     [](const fs::path& folder) {
         EXPECT_EQ(::mkfifo((folder / "settings.json").c_str(), 0600), 0);
         return folder / "settings.json";
     },
     [](const fs::path& folder) {
         EXPECT_TRUE(fs::is_fifo(fs::symlink_status(folder / "settings.json")));
         EXPECT_EQ(names_in(folder), std::set<std::string>{"settings.json"});
     }},
    {"symbolic_link_to_fifo", false,
     [](const fs::path& folder) {
         EXPECT_EQ(::mkfifo((folder / "pipe").c_str(), 0600), 0);
         fs::create_symlink("pipe", folder / "settings.json");
         return folder / "settings.json";
     },
     [](const fs::path& folder) {
         EXPECT_TRUE(fs::is_symlink(fs::symlink_status(folder / "settings.json")));
         EXPECT_TRUE(fs::is_fifo(fs::symlink_status(folder / "pipe")));
         EXPECT_EQ(names_in(folder), (std::set<std::string>{"pipe", "settings.json"}));
     }},
    {"dangling_symbolic_link_gets_its_target", false,
     [](const fs::path& folder) {
         fs::create_symlink("real.json", folder / "settings.json");
         return folder / "settings.json";
     },
     [](const fs::path& folder) {
         EXPECT_TRUE(fs::is_symlink(fs::symlink_status(folder / "settings.json")));
         EXPECT_EQ(fs::read_symlink(folder / "settings.json"), "real.json");
         EXPECT_EQ(read_bytes(folder / "real.json"), settings_text(NEW_SETTINGS));
     }},
    {"chain_of_links_to_a_missing_file", false,
     [](const fs::path& folder) {
         fs::create_directories(folder / "sub");
         fs::create_symlink("sub/middle.json", folder / "settings.json");
         fs::create_symlink(folder / "real.json", folder / "sub" / "middle.json");
         return folder / "settings.json";
     },
     [](const fs::path& folder) {
         EXPECT_TRUE(fs::is_symlink(fs::symlink_status(folder / "settings.json")));
         EXPECT_TRUE(fs::is_symlink(fs::symlink_status(folder / "sub" / "middle.json")));
         EXPECT_EQ(read_bytes(folder / "real.json"), settings_text(NEW_SETTINGS));
     }},
    {"loop_of_symbolic_links", false,
     [](const fs::path& folder) {
         fs::create_symlink("loop.json", folder / "settings.json");
         fs::create_symlink("settings.json", folder / "loop.json");
         return folder / "settings.json";
     },
     [](const fs::path& folder) {
         EXPECT_EQ(fs::read_symlink(folder / "settings.json"), "loop.json");
         EXPECT_EQ(fs::read_symlink(folder / "loop.json"), "settings.json");
         EXPECT_EQ(names_in(folder), (std::set<std::string>{"loop.json", "settings.json"}));
     }},
};

class SettingsSaveTest : public SettingsFileTest, public ::testing::WithParamInterface<SaveCase> {};

TEST_P(SettingsSaveTest, NeverWorseThanWritingInPlace) {
    const SaveCase& c = GetParam();
    const fs::path path = c.arrange(folder_);
    if (c.unprivileged) {
        test::run_unprivileged(folder_, [&] {
            save_settings(path, NEW_SETTINGS);
            return true;
        });
    } else {
        save_settings(path, NEW_SETTINGS);
    }
    c.check(folder_);
}

INSTANTIATE_TEST_SUITE_P(Saves, SettingsSaveTest, ::testing::ValuesIn(SAVE_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SettingsFileTest, FileOfAnotherOwnerIsWrittenInPlace) {
    // Only root can save a file it does not own (a user's settings edited by an administrator's
    // tool): a replacement would hand the file to root.
    if (!test::running_as_root()) {
        GTEST_SKIP() << "only root can write a file of another owner";
    }
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    const fs::path file = old_settings_file(folder_);
    ASSERT_EQ(::chown(file.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    save_settings(file, NEW_SETTINGS);
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, nobody->pw_uid);
    EXPECT_EQ(read_bytes(file), settings_text(NEW_SETTINGS));
}

TEST_F(SettingsFileTest, SavesKilledMidwayLeaveNoTemporaryFiles) {
    // A process killed while it saves (a slider being dragged when the session ends) must not
    // leave temporary files behind: the next save finds none, or removes those of dead processes.
    std::mt19937 random(12345);
    int kills = 0;
    for (int round = 0; round < 60; ++round) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            for (int n = 0;; ++n) {
                save_settings(file_, Settings{.wpm = 5.0f + static_cast<float>(n % 45)});
            }
        }
        ::usleep(std::uniform_int_distribution<useconds_t>(0, 3000)(random));
        kills += ::kill(child, SIGKILL) == 0 ? 1 : 0;
        ::waitpid(child, nullptr, 0);
    }
    const std::size_t left = names_in(folder_).size() - (fs::exists(file_) ? 1 : 0);
    std::printf("%d saves killed; %zu temporary files left before the next save\n", kills, left);

    save_settings(file_, NEW_SETTINGS);
    EXPECT_EQ(names_in(folder_), std::set<std::string>{"settings.json"});
    EXPECT_EQ(load_settings(), NEW_SETTINGS);
}

TEST_F(SettingsFileTest, SaveKeepsPermissionsAndSymbolicLinks) {
    // A private file stays private.
    save_settings(file_, DEFAULTS);
    fs::permissions(file_, fs::perms::owner_read | fs::perms::owner_write);
    save_settings(file_, Settings{.wpm = 30.0f});
    EXPECT_EQ(fs::status(file_).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    // A settings file linked from elsewhere (a dotfile manager's) keeps its link.
    const fs::path real = folder_ / "real.json";
    const fs::path link = folder_ / "linked.json";
    write_bytes(real, "{}");
    fs::create_symlink(real, link);
    const Settings s{.tone_hz = 800.0f};
    save_settings(link, s);
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(link)));
    EXPECT_EQ(read_bytes(real), settings_text(s));
}

TEST_F(SettingsFileTest, UnreadableFilesGiveDefaults) {
    // A FIFO with no writer: opening it normally would wait forever.
    ASSERT_EQ(::mkfifo(file_.c_str(), 0600), 0);
    EXPECT_EQ(load_settings(), DEFAULTS);
    fs::remove(file_);

    // A file whose reading fails even for root (EIO at offset 0).
    set_env("CLATTERBOX_CONFIG", "/proc/self/mem");
    EXPECT_EQ(load_settings(), DEFAULTS);

    // A file without read permission, where that stops the reader.
    if (!test::running_as_root()) {
        write_bytes(file_, R"({"wpm": 25})");
        fs::permissions(file_, fs::perms::none);
        set_env("CLATTERBOX_CONFIG", file_.string());
        EXPECT_EQ(load_settings(), DEFAULTS);
    }
}

TEST_F(SettingsFileTest, PathFollowsTheEnvironment) {
    const struct {
        std::optional<std::string> config, xdg, home;
        std::optional<fs::path> expected;
    } cases[] = {
        // CLATTERBOX_CONFIG is the file itself, whatever else is set.
        {"/x/my.json", "/xdg", "/home/u", fs::path("/x/my.json")},
        {"relative/folder/", "/xdg", "/home/u", fs::path("relative/folder/")},
        {"", "/xdg", "/home/u", fs::path()},
        // Otherwise the XDG folder when absolute, else ~/.config, else nowhere.
        {std::nullopt, "/xdg", "/home/u", fs::path("/xdg/clatterbox/settings.json")},
        {std::nullopt, "xdg", "/home/u", fs::path("/home/u/.config/clatterbox/settings.json")},
        {std::nullopt, "", "/home/u", fs::path("/home/u/.config/clatterbox/settings.json")},
        {std::nullopt, std::nullopt, "/home/u",
         fs::path("/home/u/.config/clatterbox/settings.json")},
        {std::nullopt, std::nullopt, "", std::nullopt},
        {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {std::nullopt, "relative", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        set_env("CLATTERBOX_CONFIG", c.config);
        set_env("XDG_CONFIG_HOME", c.xdg);
        set_env("HOME", c.home);
        EXPECT_EQ(settings_path(), c.expected)
            << c.config.value_or("(unset)") << " " << c.xdg.value_or("(unset)") << " "
            << c.home.value_or("(unset)");
    }
    // No path: defaults, and nothing to save to.
    EXPECT_EQ(load_settings(), DEFAULTS);
}

#endif  // !_WIN32

// ---------------------------------------------------------------------------------------------
// Hostile files: they must load as something definite, quickly, without crashing.

TEST_F(SettingsFileTest, MillionNestedBracketsUnderUnknownKey) {
    const std::string deep = std::string(1'000'000, '[') + std::string(1'000'000, ']');
    write_bytes(file_, "{\"deep\": " + deep + ", \"wpm\": 25}");
    EXPECT_EQ(load_settings(), Settings{.wpm = 25.0f});  // skipped whatever it is

    write_bytes(file_, "{\"deep\": " + std::string(1'000'000, '[') + "}");
    EXPECT_EQ(load_settings(), DEFAULTS);  // never closed: invalid

    std::string objects;
    for (int i = 0; i < 500'000; ++i) {
        objects += "{\"a\":";
    }
    // Appended: a literal put in front of a string trips GCC 12's false -Wrestrict at -O3.
    objects += '0';
    objects.append(500'000, '}');
    EXPECT_EQ(parse_settings("{\"deep\": " + objects + ", \"sound\": false}"),
              Settings{.sound = false});
}

TEST_F(SettingsFileTest, ValidFilesOfAnySizeLoad) {
    // Read as a stream in pieces: the cases cross piece boundaries inside white space, a string, a
    // two-byte character, an escape and the number's text. Memory is measured by bench_settings.
    const std::string spaces(5u << 20, ' ');
    std::string accents;
    for (int i = 0; i < (1 << 20) + 1; ++i) {
        accents += "\xC3\xA9";  // one byte past a power of two: every boundary splits a character
    }
    std::string escapes;
    for (int i = 0; i < 400'000; ++i) {
        escapes += "\\u00e9\\ud83d";  // six bytes each: escapes straddle boundaries too
    }
    const struct {
        const char* name;
        std::string text;
        Settings expected;
    } cases[] = {
        {"white space after", R"({"wpm": 41})" + spaces, Settings{.wpm = 41.0f}},
        {"white space before", spaces + R"({"wpm": 41})", Settings{.wpm = 41.0f}},
        {"long unknown string", R"({"n": ")" + std::string(5u << 20, 'x') + R"(", "wpm": 41})",
         Settings{.wpm = 41.0f}},
        {"long string of two-byte characters", R"({"n": ")" + accents + R"(", "wpm": 41})",
         Settings{.wpm = 41.0f}},
        {"long string of escapes and lone surrogates", R"({"n": ")" + escapes + R"(", "wpm": 41})",
         Settings{.wpm = 41.0f}},
        {"long unknown key", R"({")" + std::string(5u << 20, 'k') + R"(": 1, "wpm": 41})",
         Settings{.wpm = 41.0f}},
        {"long number", R"({"wpm": 41.)" + std::string(5u << 20, '0') + "}",
         Settings{.wpm = 41.0f}},
        {"many small unknown values",
         [] {
             std::string t = "{";
             for (int i = 0; i < 300'000; ++i) {
                 t += "\"k" + std::to_string(i) + "\": [true, null, -1.5e3],";
             }
             return t + "\"wpm\": 41}";
         }(),
         Settings{.wpm = 41.0f}},
        // Still strict however far the fault lies.
        {"text after the value far away", R"({"wpm": 41})" + spaces + "x", DEFAULTS},
        {"NUL far away", R"({"wpm": 41})" + spaces + std::string(1, '\0'), DEFAULTS},
        {"NUL inside a long string",
         R"({"n": ")" + std::string(3u << 20, 'x') + std::string(1, '\0') + R"(", "wpm": 41})",
         DEFAULTS},
        {"invalid UTF-8 far inside a long string",
         R"({"n": ")" + std::string(3u << 20, 'x') + "\xC0\xAF" + R"(", "wpm": 41})", DEFAULTS},
        {"byte-order mark before a long file",
         "\xEF\xBB\xBF" + std::string(R"({"wpm": 41})") + spaces, DEFAULTS},
        {"unclosed after a long run", R"({"wpm": 41, "n": [)" + spaces, DEFAULTS},
    };
    for (const auto& c : cases) {
        write_bytes(file_, c.text);
        EXPECT_EQ(load_settings(), c.expected) << c.name;
        EXPECT_EQ(fs::file_size(file_), c.text.size()) << c.name;  // left as it was
    }

    // A 100 MB file of NUL bytes (sparse): invalid at its first byte, found at once.
    fs::resize_file(file_, 100'000'000);
    EXPECT_EQ(load_settings(), DEFAULTS);
    EXPECT_EQ(fs::file_size(file_), 100'000'000u);
}

// ---- "listen": the key beside the six that makes the window listen for a logger ----

struct ListenCase {
    const char* name;
    std::string text;
    std::optional<std::string> listen;
};

class ListenKey : public ::testing::TestWithParam<ListenCase> {};

TEST_P(ListenKey, IsReadBesideTheSixWhichReadAsBefore) {
    const ListenCase& c = GetParam();
    EXPECT_EQ(parse_listen_setting(c.text), c.listen);
    // The six settings read as if the key were any unknown key.
    std::string other = c.text;
    for (std::size_t at = other.find("\"listen\""); at != std::string::npos;
         at = other.find("\"listen\"")) {
        other.replace(at, 8, "\"other\"");
    }
    EXPECT_EQ(parse_settings(c.text), parse_settings(other));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ListenKey,
    ::testing::Values(
        ListenCase{"Absent", "{\"wpm\": 25}", std::nullopt},
        ListenCase{"Port", "{\"listen\": \"6789\"}", "6789"},
        ListenCase{"AddressAndPort",
                   "{\"wpm\": 25, \"listen\": \"192.168.1.5:7000\", \"sound\": true}",
                   "192.168.1.5:7000"},
        ListenCase{"Escaped", "{\"listen\": \"127.0.0.1\\u003a6789\"}", "127.0.0.1:6789"},
        ListenCase{"NotAString", "{\"listen\": 6789}", std::nullopt},
        ListenCase{"NestedIsNotIt", "{\"x\": {\"listen\": \"6789\"}}", std::nullopt},
        ListenCase{"OtherCapitals", "{\"Listen\": \"6789\"}", std::nullopt},
        ListenCase{"InvalidFile", "{\"listen\": \"6789\",}", std::nullopt},
        ListenCase{"ArrayForm", "[20, 12, false, 650, 0.5, true]", std::nullopt},
        // Kept as text that no address reads, and written back as valid JSON.
        ListenCase{"NonAscii", "{\"listen\": \"p\u00f6rt\"}", "p?rt"},
        // A lone surrogate escape is text too, no address: the file still loads.
        ListenCase{"LoneSurrogate", R"({"listen": "\ud83d7000", "wpm": 25})", "?7000"},
        ListenCase{"TooLong", "{\"listen\": \"" + std::string(40, '1') + "\"}",
                   std::string(32, '1') + "?"}),
    [](const ::testing::TestParamInfo<ListenCase>& info) { return info.param.name; });

// One read of the file gives the six settings and "listen" together, so the two never come from
// different versions of the file; a file invalid anywhere gives neither. Loading writes nothing.
TEST_F(SettingsFileTest, OneReadGivesTheSixAndListenTogether) {
    struct Case {
        const char* name;
        std::string text;
        SettingsFile expected;
    };
    for (const Case& c : {
             Case{"Both",
                  R"({"wpm": 25, "listen": "7000"})",
                  {.settings = Settings{.wpm = 25.0f}, .listen = "7000"}},
             Case{"SixAlone", R"({"wpm": 25})", {.settings = Settings{.wpm = 25.0f}}},
             Case{"InvalidAfterListen", R"({"listen": "7000", "wpm": true})", {}},
             Case{"ListenNotAString",
                  R"({"wpm": 25, "listen": 7000})",
                  {.settings = Settings{.wpm = 25.0f},
                  .listen_json = "7000",
                  .listen_not_text = "7000"}},
         }) {
        write_bytes(file_, c.text);
        EXPECT_EQ(load_settings_file(), c.expected) << c.name;
        EXPECT_EQ(read_bytes(file_), c.text) << c.name;
    }
    fs::remove(file_);
    EXPECT_EQ(load_settings_file(), SettingsFile{});
    EXPECT_TRUE(names_in(folder_).empty()) << "a missing file is not created";
}

// A "listen" that is not a string is kept apart from a string, as a message shows it (the window
// refuses it at start), and written back as it stood; the last "listen" of the file counts.
TEST(ListenKey, AValueNotAStringIsKeptAndShown) {
    struct Case {
        const char* value;
        std::optional<std::string> shown;
    };
    for (const Case& c : {
             Case{"47086", "47086"},
             Case{"null", "null"},
             Case{"true", "true"},
             Case{"[6789, \"x\"]", "an array"},
             Case{"{\"port\": 6789}", "an object"},
             Case{"\"6789\"", std::nullopt},
         }) {
        const std::string text = std::string(R"({"wpm": 25, "listen": )") + c.value + "}";
        const SettingsFile file = parse_settings_file(text);
        EXPECT_EQ(file.settings.wpm, 25.0f) << c.value;
        EXPECT_EQ(file.listen_not_text, c.shown) << c.value;
        EXPECT_EQ(file.listen.has_value(), !c.shown) << c.value;
        const std::string written = settings_text(file);
        EXPECT_NE(written.find(std::string("  \"listen\": ") + c.value + "\n}"), std::string::npos)
            << written;
        EXPECT_EQ(parse_settings_file(written), file) << written;
    }
    EXPECT_EQ(parse_settings_file(R"({"listen": 1, "listen": "7000"})").listen_not_text,
              std::nullopt);
    EXPECT_EQ(parse_settings_file(R"({"listen": "7000", "listen": 1})").listen, std::nullopt);
}

TEST(ListenKey, WrittenOnlyWhenGivenAndReadBack) {
    Settings s;
    s.wpm = 25;
    EXPECT_EQ(settings_text(s), settings_text(s, std::nullopt));
    EXPECT_EQ(settings_text(s, std::string("127.0.0.1:6789")),
              "{\n"
              "  \"wpm\": 25.0,\n"
              "  \"effective_wpm\": 12.0,\n"
              "  \"farnsworth\": false,\n"
              "  \"tone_hz\": 650.0,\n"
              "  \"volume\": 0.5,\n"
              "  \"sound\": true,\n"
              "  \"listen\": \"127.0.0.1:6789\"\n"
              "}");
    // Any text reads back the same, escaped where JSON asks for it.
    const std::string odd = "a\"b\\c\x01";
    const std::string text = settings_text(s, odd);
    EXPECT_NE(text.find("  \"listen\": \"a\\\"b\\\\c\\u0001\"\n}"), std::string::npos) << text;
    EXPECT_EQ(parse_settings(text), s);
    EXPECT_EQ(parse_listen_setting(text), odd);
}

// ---- The on-air keys beside the six: read when present, kept when unusable, written back ----

namespace on_air {

using L = LineSetting;
const OnAirSettings NONE{};

// A case: the file's text, the on-air settings it gives, and the keys noted, in order.
struct OnAirCase {
    const char* name;
    std::string text;
    OnAirSettings expected;
    std::vector<std::string_view> noted;
};

void PrintTo(const OnAirCase& c, std::ostream* os) {
    *os << c.name;
}

OnAirSettings with(std::function<void(OnAirSettings&)> change) {
    OnAirSettings s;
    change(s);
    return s;
}

const OnAirCase ON_AIR_CASES[] = {
    // Absent, and every key present and good.
    {"Absent", R"({"wpm": 25})", NONE, {}},
    {"AllGood",
     R"({"output_device": "USB Audio", "key_port": "/dev/ttyUSB0", "key_line": "rts",
         "ptt_line": "dtr", "ptt_lead_ms": 0, "ptt_tail_ms": 2000, "rig": "127.0.0.1:4532"})",
     OnAirSettings{"USB Audio", "/dev/ttyUSB0", L::rts, L::dtr, 0, 2000, "127.0.0.1:4532"},
     {}},
    {"RangeEnds",
     R"({"ptt_lead_ms": 500, "ptt_tail_ms": 0, "ptt_line": "none"})",
     with([](auto& s) {
         s.ptt_lead_ms = 500;
         s.ptt_tail_ms = 0;
     }),
     {}},
    // Whole numbers in any form that is exactly whole.
    {"WholeForms",
     R"({"ptt_lead_ms": 50.0, "ptt_tail_ms": 1.5e3})",
     with([](auto& s) { s.ptt_tail_ms = 1500; }),
     {}},
    {"NegativeZero", R"({"ptt_lead_ms": -0})", with([](auto& s) { s.ptt_lead_ms = 0; }), {}},
    {"ManyZeroDigits",
     "{\"ptt_lead_ms\": 70." + std::string(2000, '0') + "}",
     with([](auto& s) { s.ptt_lead_ms = 70; }),
     {}},
    // Texts: escapes decoded, any Unicode kept.
    {"EscapedAndUnicode",
     R"({"output_device": "Caf\u00e9 \"\ud83d\ude00\" \u00e9", "key_port": "COM3"})",
     with([](auto& s) {
         s.output_device = "Caf\xC3\xA9 \"\xF0\x9F\x98\x80\" \xC3\xA9";
         s.key_port = "COM3";
     }),
     {}},
    {"EscapedLineName",
     R"({"key_line": "\u0072ts"})",
     with([](auto& s) { s.key_line = L::rts; }),
     {}},
    {"LongestText",
     "{\"rig\": \"" + std::string(ON_AIR_TEXT_MAX_BYTES, 'h') + "\"}",
     with([](auto& s) { s.rig = std::string(ON_AIR_TEXT_MAX_BYTES, 'h'); }),
     {}},
    // Each bad kind: the key's default and a note; the other keys as read.
    {"NumberForText",
     R"({"key_port": 5, "key_line": "rts"})",
     with([](auto& s) { s.key_line = L::rts; }),
     {"key_port"}},
    {"UnknownLine",
     R"({"key_line": "xyz", "ptt_tail_ms": 300})",
     with([](auto& s) { s.ptt_tail_ms = 300; }),
     {"key_line"}},
    {"LineInCapitals", R"({"key_line": "RTS"})", NONE, {"key_line"}},
    {"KeyLineNone", R"({"key_line": "none"})", NONE, {"key_line"}},
    {"OutOfRange",
     R"({"ptt_lead_ms": 600, "ptt_tail_ms": 2001})",
     NONE,
     {"ptt_lead_ms", "ptt_tail_ms"}},
    {"Negative", R"({"ptt_lead_ms": -1})", NONE, {"ptt_lead_ms"}},
    {"Fraction", R"({"ptt_lead_ms": 12.5})", NONE, {"ptt_lead_ms"}},
    {"NearlyWhole", R"({"ptt_lead_ms": 50.0000001})", NONE, {"ptt_lead_ms"}},
    {"Huge", R"({"ptt_tail_ms": 1e300})", NONE, {"ptt_tail_ms"}},
    {"StringForNumber", R"({"ptt_lead_ms": "50"})", NONE, {"ptt_lead_ms"}},
    {"OtherKinds",
     R"({"rig": null, "output_device": true, "key_port": {"a": [1]}, "key_line": []})",
     NONE,
     {"rig", "output_device", "key_port", "key_line"}},
    {"EmptyText", R"({"key_port": ""})", NONE, {"key_port"}},
    {"ControlCharacter",
     R"({"output_device": "a\nb", "rig": "x\u007f"})",
     NONE,
     {"output_device", "rig"}},
    {"LoneSurrogate", R"({"output_device": "\ud83d"})", NONE, {"output_device"}},
    {"TextTooLong",
     "{\"rig\": \"" + std::string(ON_AIR_TEXT_MAX_BYTES + 1, 'h') + "\"}",
     NONE,
     {"rig"}},
    {"ValueTooLongToKeep",
     "{\"rig\": [" + std::string(ON_AIR_KEPT_MAX_BYTES, ' ') + "]}",
     NONE,
     {"rig"}},
    // The weighting, the call and the memories.
    {"WeightingCallMemories",
     R"({"weighting": -50, "mycall": "DL1ABC", "memories": {"F1": "cq de {MYCALL} k",
         "F12": "tu <SK>", "F2": "", "F3": "\u00c4"}})",
     with([](auto& s) {
         s.weighting = -50;
         s.mycall = "DL1ABC";
         s.memories[0] = "cq de {MYCALL} k";
         s.memories[11] = "tu <SK>";
         s.memories[2] = "\xC3\x84";
     }),
     {}},
    {"WeightingTop", R"({"weighting": 5e1})", with([](auto& s) { s.weighting = 50; }), {}},
    {"LongestMemory",
     "{\"memories\": {\"F7\": \"" + std::string(ON_AIR_TEXT_MAX_BYTES, 'e') + "\"}}",
     with([](auto& s) { s.memories[6] = std::string(ON_AIR_TEXT_MAX_BYTES, 'e'); }),
     {}},
    {"WeightingBad",
     R"({"weighting": 51, "mycall": "", "memories": ["cq"]})",
     NONE,
     {"weighting", "mycall", "memories"}},
    {"WeightingFraction", R"({"weighting": -2.5})", NONE, {"weighting"}},
    {"WeightingText", R"({"weighting": "10"})", NONE, {"weighting"}},
    // Each bad member of the memories is noted and not used; the good ones are.
    {"MemoriesBadMembers",
     "{\"memories\": {\"F13\": \"x\", \"F1\": 5, \"f2\": \"y\", \"F3\": \"ok\", \"F3\": \"again\", "
     "\"F4\": \"a\\nb\", \"F5\": \"" +
         std::string(ON_AIR_TEXT_MAX_BYTES + 1, 'e') +
         "\", \"F6\": {\"F7\": \"z\"}, \"F\\ud83d\": \"w\", \"F8\": \"\\udc00\"}}",
     with([](auto& s) { s.memories[2] = "ok"; }),
     {"memories", "memories", "memories", "memories", "memories", "memories", "memories",
      "memories", "memories"}},
    {"MemoriesTooLongToKeep",
     "{\"memories\": {\"F1\": \"k\"" + std::string(MEMORIES_KEPT_MAX_BYTES, ' ') + "}}",
     NONE,
     {"memories"}},
    // PTT on the key line: none.
    {"PttOnTheKeyLine", R"({"ptt_line": "dtr"})", NONE, {"ptt_line"}},
    {"PttOnTheKeyLineSet",
     R"({"key_line": "rts", "ptt_line": "rts"})",
     with([](auto& s) { s.key_line = L::rts; }),
     {"ptt_line"}},
    // A key twice: the first counts.
    {"Twice",
     R"({"key_line": "rts", "key_line": "dtr"})",
     with([](auto& s) { s.key_line = L::rts; }),
     {"key_line"}},
    // Only the record's own keys, exactly spelt.
    {"Nested", R"({"x": {"key_port": "/dev/ttyS0"}, "Key_Port": "/dev/ttyS1"})", NONE, {}},
    {"ArrayForm", "[25, 15]", NONE, {}},
    // An invalid file: nothing of it is read, nothing noted.
    {"InvalidFile", R"({"key_port": "/dev/ttyS0", "key_line": "xyz",})", NONE, {}},
};

class OnAirKeys : public ::testing::TestWithParam<OnAirCase> {};

TEST_P(OnAirKeys, ReadWithoutTouchingTheSix) {
    const OnAirCase& c = GetParam();
    const SettingsFile file = parse_settings_file(c.text);
    EXPECT_EQ(file.on_air, c.expected);
    EXPECT_EQ(file.on_air_read, c.expected);
    ASSERT_EQ(file.notes.size(), c.noted.size()) << ::testing::PrintToString(file.notes);
    for (std::size_t i = 0; i < c.noted.size(); ++i) {
        EXPECT_TRUE(file.notes[i].starts_with("\"" + std::string(c.noted[i]) + "\""))
            << file.notes[i];
        EXPECT_EQ(file.notes[i].find('\n'), std::string::npos);
    }
    // The six read as if the keys were unknown ones.
    std::string other = c.text;
    for (const std::string_view key : ON_AIR_KEYS) {
        const std::string quoted_key = "\"" + std::string(key) + "\"";
        for (auto at = other.find(quoted_key); at != std::string::npos;
             at = other.find(quoted_key)) {
            other.replace(at, quoted_key.size(), "\"unknown\"");
        }
    }
    EXPECT_EQ(parse_settings(c.text), parse_settings(other));
    EXPECT_EQ(file.settings, parse_settings(c.text).value_or(DEFAULTS));
}

// Whatever was read, usable or not, a save writes back as it stood, in the fixed order.
TEST_P(OnAirKeys, SavedAsRead) {
    const OnAirCase& c = GetParam();
    const SettingsFile file = parse_settings_file(c.text);
    const SettingsFile again = parse_settings_file(settings_text(file));
    EXPECT_EQ(again.on_air, file.on_air);
    for (std::size_t key = 0; key < ON_AIR_KEY_COUNT; ++key) {
        EXPECT_EQ(again.on_air_texts[key], file.on_air_texts[key]) << ON_AIR_KEYS[key];
        if (const auto& text = file.on_air_texts[key]) {
            EXPECT_NE(c.text.find(*text), std::string::npos) << "kept verbatim: " << *text;
        }
    }
    // The notes come back the same, but for a value that was not kept.
    const std::string_view name = c.name;
    const bool dropped =
        name == "Twice" || name == "ValueTooLongToKeep" || name == "MemoriesTooLongToKeep";
    EXPECT_EQ(again.notes.size(), file.notes.size() - (dropped ? 1 : 0));
}

INSTANTIATE_TEST_SUITE_P(Cases, OnAirKeys, ::testing::ValuesIn(ON_AIR_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(OnAirText, ByteForByteRoundTrips) {
    const std::string six =
        "{\n"
        "  \"wpm\": 25.0,\n"
        "  \"effective_wpm\": 12.0,\n"
        "  \"farnsworth\": false,\n"
        "  \"tone_hz\": 650.0,\n"
        "  \"volume\": 0.5,\n"
        "  \"sound\": true";
    const std::string all =
        ",\n"
        "  \"output_device\": \"Caf\xC3\xA9\",\n"
        "  \"key_port\": \"/dev/ttyUSB0\",\n"
        "  \"key_line\": \"rts\",\n"
        "  \"ptt_line\": \"dtr\",\n"
        "  \"ptt_lead_ms\": 0,\n"
        "  \"ptt_tail_ms\": 2000,\n"
        "  \"rig\": \"[::1]:4532\",\n"
        "  \"weighting\": -12,\n"
        "  \"mycall\": \"DL1ABC\",\n"
        "  \"memories\": {\n"
        "    \"F1\": \"cq cq de {MYCALL} {MYCALL} k\",\n"
        "    \"F12\" : \"tu 73 \\u003csk\\u003e\"\n"
        "  }";
    const std::string bad =
        ",\n"
        "  \"key_port\": 5,\n"
        "  \"key_line\": \"xyz\",\n"
        "  \"ptt_lead_ms\": 12.5,\n"
        "  \"ptt_tail_ms\": 50.0,\n"
        "  \"rig\": [ 1,\n    {\"a\" : null} ],\n"
        "  \"weighting\": 50.5,\n"
        "  \"mycall\": \"\",\n"
        "  \"memories\": {\"F13\": \"x\", \"F1\": 5}";
    const std::string listen = ",\n  \"listen\": \"7000\"";
    for (const std::string& text : {
             six + "\n}",
             six + listen + "\n}",
             six + all + "\n}",
             six + listen + all + "\n}",
             six + bad + "\n}",
             six + listen + bad + "\n}",
         }) {
        EXPECT_EQ(settings_text(parse_settings_file(text)), text);
    }
    // Read in any order, written in the fixed one.
    const SettingsFile shuffled =
        parse_settings_file(R"({"rig": "4532", "listen": "7000", "ptt_lead_ms": 5, "wpm": 25})");
    EXPECT_EQ(settings_text(shuffled), six + listen +
                                           ",\n  \"ptt_lead_ms\": 5,\n"
                                           "  \"rig\": \"4532\"\n}");
}

TEST(OnAirText, WhatAProgramSetsIsWritten) {
    const std::string text = R"({"output_device": "Old", "key_line": "xyz", "ptt_tail_ms": 200})";
    const auto saved = [&](std::function<void(OnAirSettings&)> change) {
        SettingsFile file = parse_settings_file(text);
        change(file.on_air);
        return parse_settings_file(settings_text(file));
    };
    // Nothing changed: every key as it was, the bad one too, the default-valued one too.
    SettingsFile read = saved([](auto&) {});
    EXPECT_EQ(read.on_air_texts[2], "\"xyz\"");
    EXPECT_EQ(read.on_air_texts[5], "200");
    // A new output is written in place of the old; the default output leaves the key out.
    read = saved([](auto& s) { s.output_device = "New \"one\""; });
    EXPECT_EQ(read.on_air.output_device, "New \"one\"");
    read = saved([](auto& s) { s.output_device.reset(); });
    EXPECT_FALSE(read.on_air_texts[0]);
    EXPECT_EQ(read.on_air_texts[2], "\"xyz\"");
    // A line set replaces the value that could not be used, and its note goes.
    read = saved([](auto& s) { s.key_line = LineSetting::rts; });
    EXPECT_EQ(read.on_air.key_line, LineSetting::rts);
    EXPECT_TRUE(read.notes.empty());
    // A key the file lacked is written once set, even to the default of another field.
    read = saved([](auto& s) { s.key_port = "COM3"; });
    EXPECT_EQ(read.on_air.key_port, "COM3");
    EXPECT_FALSE(read.on_air_texts[3]) << "ptt_line was never set";
    // A text that is not UTF-8 is written as a valid file: the six survive.
    SettingsFile odd = parse_settings_file(R"({"wpm": 30})");
    odd.on_air.output_device = "bad \xC3 byte";
    const SettingsFile back = parse_settings_file(settings_text(odd));
    EXPECT_EQ(back.settings.wpm, 30.0f);
    EXPECT_EQ(back.on_air.output_device, "bad \xEF\xBF\xBD byte");
}

}  // namespace on_air

// One read gives the notes with the file's path; saving through the file keeps every key.
TEST_F(SettingsFileTest, OnAirKeysThroughTheFile) {
    const std::string text = R"({"wpm": 30, "listen": "7000", "key_line": "xyz", "rig": "4532"})";
    write_bytes(file_, text);
    SettingsFile file = load_settings_file();
    ASSERT_EQ(file.notes.size(), 1u);
    EXPECT_EQ(file.notes[0], file_.string() +
                                 ": \"key_line\" must be \"dtr\" or \"rts\", not \"xyz\": "
                                 "\"dtr\" is used");
    EXPECT_EQ(read_bytes(file_), text) << "loading writes nothing";

    file.settings.wpm = 35.0f;
    file.on_air.output_device = "Headset";
    save_settings(file_, file);
    const SettingsFile again = load_settings_file();
    EXPECT_EQ(again.settings.wpm, 35.0f);
    EXPECT_EQ(again.listen, "7000");
    EXPECT_EQ(again.on_air.output_device, "Headset");
    EXPECT_EQ(again.on_air.rig, "4532");
    EXPECT_EQ(again.on_air_texts[2], "\"xyz\"");
    EXPECT_EQ(again.notes, file.notes);

    // The six alone are written as ever.
    save_settings(file_, NEW_SETTINGS);
    EXPECT_EQ(read_bytes(file_), settings_text(NEW_SETTINGS));
    EXPECT_EQ(load_settings_file(), SettingsFile{.settings = NEW_SETTINGS});
}
}  // namespace
}  // namespace clatterbox
