// The UTF-8 module: reading one character (well-formed forms, each kind of ill-formed subpart and
// its length, sequences cut off by the end of the text), checking a byte at a time, writing, and
// stepping back over the last character.
#include "keyer/utf8.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

namespace clatterbox {
namespace {

// A copy of `bytes` in a buffer of exactly their size, so AddressSanitizer sees any read past it.
struct ExactBuffer {
    explicit ExactBuffer(const std::string& bytes)
        : size(bytes.size()), data(new char[bytes.size()]) {
        std::memcpy(data.get(), bytes.data(), bytes.size());
    }
    std::string_view view() const { return {data.get(), size}; }
    std::size_t size;
    std::unique_ptr<char[]> data;
};

constexpr std::size_t NEVER = std::string::npos;

struct DecodeCase {
    const char* what;
    std::string bytes;
    std::optional<char32_t> scalar;  // none: ill-formed
    std::size_t length;              // bytes of the character or of the ill-formed subpart
    std::size_t refused_at;          // the byte the validator refuses, or NEVER
};

void PrintTo(const DecodeCase& c, std::ostream* os) {
    *os << c.what;
}

class Utf8Decode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(Utf8Decode, ReadsOneCharacterOrOneMaximalSubpart) {
    const DecodeCase& c = GetParam();
    const ExactBuffer buffer(c.bytes);
    const Utf8Decoded got = decode_utf8(buffer.view());
    EXPECT_EQ(got.scalar, c.scalar) << c.what;
    EXPECT_EQ(got.length, c.length) << c.what;
}

TEST_P(Utf8Decode, ValidatorAgreesByteByByte) {
    const DecodeCase& c = GetParam();
    Utf8Validator check;
    for (std::size_t i = 0; i < c.bytes.size(); ++i) {
        const auto step = check.feed(static_cast<unsigned char>(c.bytes[i]));
        if (i == c.refused_at) {
            EXPECT_EQ(step, Utf8Validator::Step::REFUSED) << c.what << ", byte " << i;
            return;
        }
        const bool last_of_char = c.scalar && i + 1 == c.length;
        EXPECT_EQ(step, last_of_char ? Utf8Validator::Step::COMPLETE : Utf8Validator::Step::OPEN)
            << c.what << ", byte " << i;
        if (last_of_char) {
            return;  // what follows the character is another one's business
        }
    }
    // Cut off by the end: every byte left the character open.
    EXPECT_EQ(c.refused_at, NEVER) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Utf8Decode,
    ::testing::Values(
        // Well-formed, at the edges of each length and of the gaps in the table.
        DecodeCase{"NUL", std::string(1, '\0'), U'\0', 1, NEVER},
        DecodeCase{"last one-byte U+007F", "\x7F", U'\x7F', 1, NEVER},
        DecodeCase{"first two-byte U+0080", "\xC2\x80", U'\u0080', 2, NEVER},
        DecodeCase{"last two-byte U+07FF", "\xDF\xBF", U'\u07FF', 2, NEVER},
        DecodeCase{"first three-byte U+0800", "\xE0\xA0\x80", U'\u0800', 3, NEVER},
        DecodeCase{"last before surrogates U+D7FF", "\xED\x9F\xBF", U'\uD7FF', 3, NEVER},
        DecodeCase{"first after surrogates U+E000", "\xEE\x80\x80", U'\uE000', 3, NEVER},
        DecodeCase{"last three-byte U+FFFF", "\xEF\xBF\xBF", U'\uFFFF', 3, NEVER},
        DecodeCase{"first four-byte U+10000", "\xF0\x90\x80\x80", U'\U00010000', 4, NEVER},
        DecodeCase{"emoji U+1F600", "\xF0\x9F\x98\x80", U'\U0001F600', 4, NEVER},
        DecodeCase{"last scalar U+10FFFF", "\xF4\x8F\xBF\xBF", U'\U0010FFFF', 4, NEVER},
        DecodeCase{"a character followed by more reads only itself", "\xC3\xA9x", U'\u00E9', 2,
                   NEVER},
        // Bytes that never start a character: one byte each.
        DecodeCase{"lone continuation 80", "\x80", std::nullopt, 1, 0},
        DecodeCase{"lone continuation BF", "\xBF", std::nullopt, 1, 0},
        DecodeCase{"overlong lead C0", "\xC0\x80", std::nullopt, 1, 0},
        DecodeCase{"overlong lead C1", "\xC1\xBF", std::nullopt, 1, 0},
        DecodeCase{"F5 would pass U+10FFFF", "\xF5\x80\x80\x80", std::nullopt, 1, 0},
        DecodeCase{"FF", "\xFF", std::nullopt, 1, 0},
        // A second byte outside its range: the lead alone, the bad byte starts afresh.
        DecodeCase{"two-byte lead then ASCII", "\xC3(", std::nullopt, 1, 1},
        DecodeCase{"overlong E0 80 80", "\xE0\x80\x80", std::nullopt, 1, 1},
        DecodeCase{"surrogate ED A0 80", "\xED\xA0\x80", std::nullopt, 1, 1},
        DecodeCase{"overlong F0 80 80 80", "\xF0\x80\x80\x80", std::nullopt, 1, 1},
        DecodeCase{"above U+10FFFF F4 90 80 80", "\xF4\x90\x80\x80", std::nullopt, 1, 1},
        // A later byte that is no continuation byte: the well-formed start is one subpart.
        DecodeCase{"three-byte start then ASCII",
                   "\xE2\x82"
                   "a",
                   std::nullopt, 2, 2},
        DecodeCase{"four-byte start then a new lead", "\xF0\x9F\xC3\xA9", std::nullopt, 2, 2},
        DecodeCase{"four-byte start of three then ASCII", "\xF0\x9F\x98 ", std::nullopt, 3, 3},
        // Cut off by the end of the text: the bytes present, never one more.
        DecodeCase{"two-byte lead at the end", "\xC3", std::nullopt, 1, NEVER},
        DecodeCase{"three-byte start of two at the end", "\xE2\x82", std::nullopt, 2, NEVER},
        DecodeCase{"four-byte start of three at the end", "\xF0\x9F\x98", std::nullopt, 3, NEVER}));

// Every scalar value written and read back, through both readers.
TEST(Utf8, EveryScalarRoundTrips) {
    for (char32_t ch = 0; ch <= 0x10FFFF; ++ch) {
        if (ch >= 0xD800 && ch <= 0xDFFF) {
            continue;
        }
        char bytes[4];
        const std::size_t n = encode_utf8(ch, bytes);
        const std::size_t want = ch < 0x80 ? 1 : ch < 0x800 ? 2 : ch < 0x10000 ? 3 : 4;
        ASSERT_EQ(n, want) << std::hex << static_cast<std::uint32_t>(ch);
        const Utf8Decoded got = decode_utf8(std::string_view(bytes, n));
        ASSERT_EQ(got.scalar, ch) << std::hex << static_cast<std::uint32_t>(ch);
        ASSERT_EQ(got.length, n) << std::hex << static_cast<std::uint32_t>(ch);
        Utf8Validator check;
        for (std::size_t i = 0; i + 1 < n; ++i) {
            ASSERT_EQ(check.feed(static_cast<unsigned char>(bytes[i])), Utf8Validator::Step::OPEN);
        }
        ASSERT_EQ(check.feed(static_cast<unsigned char>(bytes[n - 1])),
                  Utf8Validator::Step::COMPLETE);
    }
}

TEST(Utf8, ValuesThatAreNoScalarAreWrittenAsReplacementCharacter) {
    for (const char32_t ch :
         {char32_t{0xD800}, char32_t{0xDFFF}, char32_t{0x110000}, char32_t{0xFFFFFFFF}}) {
        std::string out = "a";
        append_utf8(out, ch);
        EXPECT_EQ(out, "a\xEF\xBF\xBD") << std::hex << static_cast<std::uint32_t>(ch);
    }
    std::string out;
    append_utf8(out, U'E');
    append_utf8(out, U'\u00E9');
    append_utf8(out, U'\U0001F600');
    EXPECT_EQ(out, "E\xC3\xA9\xF0\x9F\x98\x80");
}

// After a refused byte the validator starts afresh.
TEST(Utf8, ValidatorStartsAfreshAfterARefusal) {
    Utf8Validator check;
    EXPECT_EQ(check.feed(0xE2), Utf8Validator::Step::OPEN);
    EXPECT_EQ(check.feed('a'), Utf8Validator::Step::REFUSED);
    EXPECT_EQ(check.feed(0xC3), Utf8Validator::Step::OPEN);
    EXPECT_EQ(check.feed(0xA9), Utf8Validator::Step::COMPLETE);
}

TEST(Utf8, LastCharacterLength) {
    struct Case {
        const char* what;
        std::string bytes;
        std::size_t length;
    };
    const Case cases[] = {
        {"empty", "", 0},
        {"ASCII", "ab", 1},
        {"two-byte after ASCII", "a\xC3\xA9", 2},
        {"three-byte", "\xE2\x82\xAC", 3},
        {"four-byte after a two-byte", "\xC3\xA9\xF0\x9F\x98\x80", 4},
        {"a lead cut off at the end goes alone", "\xC3\xA9\xE2", 1},
        {"a cut-off start goes with its lead", "a\xE2\x82", 2},
        {"stray continuation bytes go four at a time", "a\x80\x80\x80\x80\x80", 4},
        {"only continuation bytes, fewer than four", "\x80\x80", 2},
    };
    for (const Case& c : cases) {
        const ExactBuffer buffer(c.bytes);
        EXPECT_EQ(last_utf8_char_length(buffer.view()), c.length) << c.what;
    }
}

}  // namespace
}  // namespace clatterbox
