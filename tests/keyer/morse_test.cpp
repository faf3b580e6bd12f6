// The Morse table and prepare_text: every code, case folding, white-space folding, invalid UTF-8.
#include "keyer/morse.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "keyer/signs.h"

namespace clatterbox {
namespace {

std::u32string chars_of(const PreparedText& p) {
    return std::u32string(p.chars.begin(), p.chars.end());
}

TEST(MorseCode, TableCoversExactlyTheFiftyFourCodes) {
    const std::map<char32_t, std::string_view> expected = {
        {U'A', ".-"},      {U'B', "-..."},   {U'C', "-.-."},   {U'D', "-.."},     {U'E', "."},
        {U'F', "..-."},    {U'G', "--."},    {U'H', "...."},   {U'I', ".."},      {U'J', ".---"},
        {U'K', "-.-"},     {U'L', ".-.."},   {U'M', "--"},     {U'N', "-."},      {U'O', "---"},
        {U'P', ".--."},    {U'Q', "--.-"},   {U'R', ".-."},    {U'S', "..."},     {U'T', "-"},
        {U'U', "..-"},     {U'V', "...-"},   {U'W', ".--"},    {U'X', "-..-"},    {U'Y', "-.--"},
        {U'Z', "--.."},    {U'0', "-----"},  {U'1', ".----"},  {U'2', "..---"},   {U'3', "...--"},
        {U'4', "....-"},   {U'5', "....."},  {U'6', "-...."},  {U'7', "--..."},   {U'8', "---.."},
        {U'9', "----."},   {U'!', "-.-.--"}, {U'"', ".-..-."}, {U'$', "...-..-"}, {U'&', ".-..."},
        {U'\'', ".----."}, {U'(', "-.--."},  {U')', "-.--.-"}, {U'+', ".-.-."},   {U',', "--..--"},
        {U'-', "-....-"},  {U'.', ".-.-.-"}, {U'/', "-..-."},  {U':', "---..."},  {U';', "-.-.-."},
        {U'=', "-...-"},   {U'?', "..--.."}, {U'@', ".--.-."}, {U'_', "..--.-"},
    };
    ASSERT_EQ(expected.size(), 54u);
    // Every code point of the table's range: 54 codes, the other 9 (# % * < > [ \ ] ^) empty.
    int empty = 0;
    for (char32_t ch = 0x21; ch <= 0x5F; ++ch) {
        auto it = expected.find(ch);
        if (it == expected.end()) {
            EXPECT_FALSE(morse_code(ch).has_value()) << "U+" << std::hex << unsigned(ch);
            ++empty;
        } else {
            EXPECT_EQ(morse_code(ch), it->second) << "U+" << std::hex << unsigned(ch);
        }
    }
    EXPECT_EQ(empty, 9);
}

TEST(MorseCode, OnlyAsciiLowerCaseFolds) {
    for (char32_t ch = U'a'; ch <= U'z'; ++ch) {
        EXPECT_EQ(morse_code(ch), morse_code(ch - 32)) << char(ch);
    }
    // Outside '!'..'_' and 'a'..'z' nothing has a code, including the characters just past the
    // table, those that wrap below it, and letters that only look like ASCII.
    for (char32_t ch : {U'\0', U' ', U'\t', U'`', U'{', U'|', U'}', U'~', char32_t{0x7F},
                        char32_t{0xE9} /* é */, char32_t{0xC9} /* É */, char32_t{0x391} /* Α */,
                        char32_t{0xFF21} /* Ａ */, char32_t{0x21 + 0x100}, char32_t{0xFFFFFFFF}}) {
        EXPECT_FALSE(morse_code(ch).has_value()) << "U+" << std::hex << unsigned(ch);
    }
}

struct PrepareCase {
    const char* what;
    std::string text;
    std::optional<char32_t> previous;
    std::u32string chars;
    std::size_t dropped;
};

class PrepareText : public ::testing::TestWithParam<PrepareCase> {};

TEST_P(PrepareText, GivesSendableCharsAndDroppedCount) {
    const PrepareCase& c = GetParam();
    PreparedText p = prepare_text(c.text, c.previous);
    EXPECT_EQ(chars_of(p), c.chars) << c.what;
    EXPECT_EQ(p.dropped, c.dropped) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PrepareText,
    ::testing::Values(
        PrepareCase{"words", "hello world", std::nullopt, U"HELLO WORLD", 0},
        PrepareCase{"leading run dropped, trailing run folded", "  hi  ", std::nullopt, U"HI ", 0},
        PrepareCase{"after a space, leading space dropped", " x", U' ', U"X", 0},
        PrepareCase{"after a letter, leading space kept", " x", U'E', U" X", 0},
        PrepareCase{"tab, line feed and space fold", "a\t\n b", std::nullopt, U"A B", 0},
        PrepareCase{"dropped char between spaces folds too", "a # b", std::nullopt, U"A B", 1},
        PrepareCase{"each scalar value counts once", "\xC3\xBC\xE2\x82\xAC\xF0\x9F\x98\x80",
                    std::nullopt, U"", 3},
        PrepareCase{"empty, no previous", "", std::nullopt, U"", 0},
        PrepareCase{"empty, previous letter", "", U'K', U"", 0},
        PrepareCase{"only white space after a letter", " \r\n\t", U'K', U" ", 0},
        PrepareCase{"signs and digits", "73 de n0call?", std::nullopt, U"73 DE N0CALL?", 0},
        PrepareCase{"no-code ASCII signs", "#%*<>[\\]^`{|}~", std::nullopt, U"", 14},
        PrepareCase{"control characters are not white space",
                    "a\x01\x7F"
                    "b",
                    std::nullopt, U"AB", 2},
        PrepareCase{"NUL inside the text is a dropped character", std::string("a\0b", 3),
                    std::nullopt, U"AB", 1},
        PrepareCase{"CRLF line breaks become one space", "a\r\nb\r\n", std::nullopt, U"A B ", 0},
        PrepareCase{"non-ASCII white space folds with ASCII", "a\xC2\xA0\xE3\x80\x80 b",
                    std::nullopt, U"A B", 0}));

// Every code point with the Unicode White_Space property, and neighbours that are not.
TEST(PrepareTextWhiteSpace, EveryWhiteSpaceCodePointIsASpace) {
    const char* white[] = {"\t",           "\n",           "\v",
                           "\f",           "\r",           " ",
                           "\xC2\x85",      // U+0085
                           "\xC2\xA0",      // U+00A0
                           "\xE1\x9A\x80",  // U+1680
                           "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
                           "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85",
                           "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
                           "\xE2\x80\x89", "\xE2\x80\x8A",  // U+2000..U+200A
                           "\xE2\x80\xA8",                  // U+2028
                           "\xE2\x80\xA9",                  // U+2029
                           "\xE2\x80\xAF",                  // U+202F
                           "\xE2\x81\x9F",                  // U+205F
                           "\xE3\x80\x80"};                 // U+3000
    for (const char* w : white) {
        PreparedText p = prepare_text(std::string("e") + w + w + "t", std::nullopt);
        EXPECT_EQ(chars_of(p), U"E T") << "white space bytes: " << w;
        EXPECT_EQ(p.dropped, 0u);
    }
    const char* not_white[] = {"\x1F",         "\xC2\x84",  // U+0084
                               "\xE2\x80\x8B",              // U+200B zero width space
                               "\xE2\x80\xAA",              // U+202A
                               "\xE2\x81\xA0",              // U+2060 word joiner
                               "\xEF\xBB\xBF"};             // U+FEFF
    for (const char* w : not_white) {
        PreparedText p = prepare_text(std::string("e") + w + "t", std::nullopt);
        EXPECT_EQ(chars_of(p), U"ET") << "bytes: " << w;
        EXPECT_EQ(p.dropped, 1u);
    }
}

// Text from a clipboard need not be UTF-8. Each maximal ill-formed subsequence is one dropped
// character, the decoding resynchronises on the next byte that can start a character, and a
// sequence cut off by the end of the text is never read past.
struct Utf8Case {
    const char* what;
    std::string bytes;
    std::u32string chars;
    std::size_t dropped;
};

class PrepareTextUtf8 : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(PrepareTextUtf8, EachMaximalInvalidSequenceIsOneDrop) {
    const Utf8Case& c = GetParam();
    // Into a buffer of exactly the text's size, so AddressSanitizer sees any read past its end.
    std::unique_ptr<char[]> exact(new char[c.bytes.size()]);
    std::copy(c.bytes.begin(), c.bytes.end(), exact.get());
    PreparedText p = prepare_text(std::string_view(exact.get(), c.bytes.size()), U'E');
    EXPECT_EQ(chars_of(p), c.chars) << c.what;
    EXPECT_EQ(p.dropped, c.dropped) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PrepareTextUtf8,
    ::testing::Values(
        Utf8Case{"lone continuation byte",
                 "a\x80"
                 "b",
                 U"AB", 1},
        Utf8Case{"three continuation bytes are three drops", "\x80\xBF\x80", U"", 3},
        Utf8Case{"overlong NUL C0 80: two drops", "\xC0\x80", U"", 2},
        Utf8Case{"overlong C1 BF: two drops", "\xC1\xBF", U"", 2},
        Utf8Case{"overlong E0 80 80: three drops", "\xE0\x80\x80", U"", 3},
        Utf8Case{"overlong F0 80 80 80: four drops", "\xF0\x80\x80\x80", U"", 4},
        Utf8Case{"surrogate ED A0 80: three drops", "\xED\xA0\x80", U"", 3},
        Utf8Case{"last before surrogates ED 9F BF is valid",
                 "\xED\x9F\xBF"
                 "k",
                 U"K", 1},
        Utf8Case{"above U+10FFFF F4 90 80 80: four drops", "\xF4\x90\x80\x80", U"", 4},
        Utf8Case{"U+10FFFF is valid", "\xF4\x8F\xBF\xBF", U"", 1},
        Utf8Case{"F5..FF never start a sequence", "\xF5\xFE\xFF", U"", 3},
        Utf8Case{"two-byte lead truncated at end", "a\xC3", U"A", 1},
        Utf8Case{"three-byte lead + 1 truncated at end", "a\xE2\x82", U"A", 1},
        Utf8Case{"four-byte lead + 2 truncated at end", "a\xF0\x9F\x98", U"A", 1},
        Utf8Case{"truncated sequence followed by ASCII keeps the ASCII",
                 "\xE2\x82"
                 "a",
                 U"A", 1},
        Utf8Case{"truncated sequence followed by a new lead", "\xF0\x9F\xC3\xA9", U"", 2},
        Utf8Case{"truncated sequence followed by white space", "a\xE2\x82 b", U"A B", 1},
        Utf8Case{"valid lead, bad second byte: the bad byte starts afresh",
                 "\xC3"
                 "a",
                 U"A", 1}));

}  // namespace
}  // namespace clatterbox

namespace clatterbox {
namespace {

// A limit keeps the first characters and counts the rest as the whole text would give them,
// folding included; the text's characters without a code are counted all the same.
TEST(PrepareText, KeepsUpToTheLimitAndCountsTheRest) {
    struct Case {
        const char* text;
        std::size_t limit;
        std::u32string chars;
        std::size_t over, dropped;
    };
    const Case cases[] = {
        {"ab  cd", 3, U"AB ", 2, 0},
        {"ab  cd", 0, U"", 5, 0},
        {"a#b", 1, U"A", 1, 1},
        {"a b", 100, U"A B", 0, 0},
        {"\xE2\x82\xAC ab ", 2, U"AB", 1, 1},
    };
    for (const Case& c : cases) {
        const PreparedText p = prepare_text(c.text, std::nullopt, c.limit);
        EXPECT_EQ(std::u32string(p.chars.begin(), p.chars.end()), c.chars) << c.text;
        EXPECT_EQ(p.over, c.over) << c.text;
        EXPECT_EQ(p.dropped, c.dropped) << c.text;
    }
}

}  // namespace
}  // namespace clatterbox

namespace clatterbox {
namespace {

const char32_t AR = *make_prosign("AR");
const char32_t SK = *make_prosign("SK");
const char32_t BK = *make_prosign("BK");
const char32_t SN = *make_prosign("SN");
const char32_t HH = *make_prosign("HH");

// Bracketed letters and digits are one prosign; brackets around anything else are left out, each
// counted as dropped, and what they held is prepared as usual.
TEST(PrepareText, BracketedLettersBecomeOneProsign) {
    const struct {
        const char* text;
        std::u32string chars;
        std::size_t dropped;
    } cases[] = {
        {"<AR>", {AR}, 0},
        {"<sk>", {SK}, 0},
        {"73 <hH> k", {U'7', U'3', U' ', HH, U' ', U'K'}, 0},
        {"<AR><SK>", {AR, SK}, 0},
        {"<E>", U"E", 0},
        {"<e>", U"E", 0},
        {"<sos123>", {*make_prosign("SOS123")}, 0},
        {"<ABCDEFG>", U"ABCDEFG", 2},
        {"a<b", U"AB", 1},
        {"a>b", U"AB", 1},
        {"<>", U"", 2},
        {"<", U"", 1},
        {"<<AR>", {AR}, 1},
        {"<A R>", U"A R", 2},
        {"<A?>", U"A?", 2},
        {"<AR", U"AR", 1},
        {"<\xC3\xA9>", U"", 3},
    };
    for (const auto& c : cases) {
        const PreparedText p = prepare_text(c.text, std::nullopt);
        EXPECT_EQ(chars_of(p), c.chars) << c.text;
        EXPECT_EQ(p.dropped, c.dropped) << c.text;
    }
    // A prosign is one character under the limit, and a space after it is kept.
    const PreparedText limited = prepare_text("<AR> <SK>", std::nullopt, 2);
    EXPECT_EQ(chars_of(limited), (std::u32string{AR, U' '}));
    EXPECT_EQ(limited.over, 1u);
}

// cwdaemon's signs in a logger's text: speed steps and the half space are items where they stand,
// "*<>!" prosigns; the text opens with the speed it came at.
TEST(PrepareNetworkText, KeysCwdaemonsSigns) {
    const char32_t HALF = HALF_SPACE;
    const struct {
        const char* text;
        int wpm_before;
        std::optional<char32_t> previous;
        std::u32string chars;
        int wpm_after;
        std::size_t dropped;
    } cases[] = {
        {"cq", 20, std::nullopt, {speed_item(20), U'C', U'Q'}, 20, 0},
        {"++5nn--",
         20,
         std::nullopt,
         {speed_item(20), speed_item(22), speed_item(24), U'5', U'N', U'N', speed_item(22),
          speed_item(20)},
         20,
         0},
        {"+a", 49, std::nullopt, {speed_item(49), speed_item(50), U'A'}, 50, 0},
        {"++a", 50, std::nullopt, {speed_item(50), speed_item(50), speed_item(50), U'A'}, 50, 0},
        {"-a", 6, std::nullopt, {speed_item(6), speed_item(5), U'A'}, 5, 0},
        {"-a", 60, std::nullopt, {speed_item(60), speed_item(50), U'A'}, 50, 0},
        {"~", 20, std::nullopt, {speed_item(20), HALF}, 20, 0},
        {"a~b", 20, std::nullopt, {speed_item(20), U'A', HALF, U'B'}, 20, 0},
        {"* < > !", 20, std::nullopt, {speed_item(20), AR, U' ', SK, U' ', BK, U' ', SN}, 20, 0},
        {"<AR>", 20, std::nullopt, {speed_item(20), SK, U'A', U'R', BK}, 20, 0},
        // Items are not characters: a space after an item after a space is still dropped.
        {"a ~ b", 20, std::nullopt, {speed_item(20), U'A', U' ', HALF, U'B'}, 20, 0},
        {" + x", 20, std::nullopt, {speed_item(20), speed_item(22), U'X'}, 22, 0},
        {" x", 20, U'E', {speed_item(20), U' ', U'X'}, 20, 0},
        {"a#b", 20, std::nullopt, {speed_item(20), U'A', U'B'}, 20, 1},
        // Nothing to key: no speed item either.
        {"", 20, std::nullopt, U"", 20, 0},
        {"  #", 20, std::nullopt, U"", 20, 1},
    };
    for (const auto& c : cases) {
        int wpm = c.wpm_before;
        const PreparedText p = prepare_network_text(c.text, c.previous, wpm);
        EXPECT_EQ(chars_of(p), c.chars) << c.text;
        EXPECT_EQ(wpm, c.wpm_after) << c.text;
        EXPECT_EQ(p.dropped, c.dropped) << c.text;
    }
}

// Under a limit the leading speed item takes its place; items past the limit are not counted as
// characters over it.
TEST(PrepareNetworkText, KeepsItemsUnderTheLimit) {
    int wpm = 20;
    const PreparedText p = prepare_network_text("ab+c", std::nullopt, wpm, 2);
    EXPECT_EQ(chars_of(p), (std::u32string{speed_item(20), U'A'}));
    EXPECT_EQ(p.over, 2u);
    EXPECT_EQ(wpm, 22);
}

}  // namespace
}  // namespace clatterbox
