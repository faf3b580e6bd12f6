// The queue's items: prosign packing and its refusals, the codes of what is keyed, the values the
// setting items carry and which items are settings.
#include "keyer/signs.h"

#include <gtest/gtest.h>

#include <string>

#include "keyer/morse.h"

namespace clatterbox {
namespace {

TEST(Prosign, PacksAndUnpacksItsLetters) {
    // Upper-cased on the way back; every length from two to six; digits; the highest packing.
    const struct {
        std::string_view in, out;
    } cases[] = {{"AR", "AR"},         {"sk", "SK"},         {"Bt", "BT"},
                 {"SOS", "SOS"},       {"HH", "HH"},         {"A0", "A0"},
                 {"99", "99"},         {"AAAAAA", "AAAAAA"}, {"999999", "999999"},
                 {"ZZZZZZ", "ZZZZZZ"}, {"K9Z1A", "K9Z1A"}};
    // The first two checks show that an item is made and recognised, the next that its letters
    // come back, and the last three that it stays in its own range below the settings.
    for (const auto& c : cases) {
        const std::optional<char32_t> p = make_prosign(c.in);
        ASSERT_TRUE(p) << c.in;
        EXPECT_TRUE(is_prosign(*p)) << c.in;
        EXPECT_EQ(prosign_letters(*p).view(), c.out) << c.in;
        EXPECT_GE(*p, PROSIGN_FIRST) << c.in;
        EXPECT_LT(*p, SPEED_ITEM) << c.in;
        EXPECT_FALSE(is_setting_item(*p)) << c.in;
    }
    // Different letters never share an item, the case aside.
    EXPECT_NE(make_prosign("AR"), make_prosign("RA"));
    // Letters count from 1, so A is not a leading zero: AA packs to 37 + 1 = 38 and AAA to 1369 +
    // 37 + 1 = 1407.
    EXPECT_NE(make_prosign("AA"), make_prosign("AAA"));
    // Two empty optionals would be equal too; the loop above has already shown that AR gives a
    // value.
    EXPECT_EQ(make_prosign("ar"), make_prosign("AR"));
}

TEST(Prosign, RefusesWhatCannotBeOne) {
    // Too short, too long, or holding something other than A to Z and 0 to 9. The angle brackets
    // are not part of the letters, and the last entry is a two-byte UTF-8 letter followed by X.
    for (std::string_view letters : {"", "A", "7", "ABCDEFG", "A-", "A R", "<AR>", "\xC3\x84X"}) {
        EXPECT_FALSE(make_prosign(letters)) << letters;
    }
    // Nothing else is a prosign: characters, items, values between prosigns that pack a 0
    // (the run's end) inside or that hold one letter.
    const char32_t others[] = {U'A',
                               U' ',
                               0x10FFFF,
                               PROSIGN_FIRST,
                               PROSIGN_FIRST + 1,   // one letter: "A"
                               PROSIGN_FIRST + 37,  // "A" then 0
                               PROSIGN_FIRST + 37u * 37u * 37u * 37u * 37u * 37u,
                               speed_item(20),
                               weighting_item(0),
                               HALF_SPACE,
                               tune_item(3)};
    // The range alone does not make a prosign. 26 letters, 10 digits and the 0 for the end give
    // base 37, so six places end at 37 to the sixth, the first value past the range.
    for (char32_t item : others) {
        EXPECT_FALSE(is_prosign(item)) << std::hex << unsigned(item);
        // Unpacking anything else gives an empty run, so a caller may ask without checking
        // is_prosign first.
        EXPECT_EQ(prosign_letters(item).size, 0u) << std::hex << unsigned(item);
    }
}

TEST(CodeOf, GivesCharactersTheirCodeAndProsignsTheirLettersRunTogether) {
    const struct {
        char32_t item;
        // The letters' codes joined with no gap: AR is .- and .-. and so .-.-. as one character.
        // Six zeros of five dashes each give the longest, 30 symbols.
        std::string_view code;
    } cases[] = {
        {U'E', "."},
        {U'e', "."},
        {U'?', "..--.."},
        {*make_prosign("AR"), ".-.-."},
        {*make_prosign("SK"), "...-.-"},
        {*make_prosign("BT"), "-...-"},
        {*make_prosign("KN"), "-.--."},
        {*make_prosign("AS"), ".-..."},
        {*make_prosign("BK"), "-...-.-"},
        {*make_prosign("SN"), "...-."},
        {*make_prosign("CT"), "-.-.-"},
        {*make_prosign("HH"), "........"},
        {*make_prosign("000000"), "------------------------------"},
    };
    for (const auto& c : cases) {
        const std::optional<Code> code = code_of(c.item);
        ASSERT_TRUE(code) << std::hex << unsigned(c.item);
        EXPECT_EQ(code->view(), c.code) << std::hex << unsigned(c.item);
    }
    // A space and the settings have no code even though some of them take time to send; nullopt
    // means only that there are no marks to look up.
    for (char32_t item : {char32_t{U' '}, char32_t{U'#'}, char32_t{0xE9}, speed_item(20),
                          weighting_item(10), HALF_SPACE, tune_item(1), PROSIGN_FIRST}) {
        EXPECT_FALSE(code_of(item)) << std::hex << unsigned(item);
    }
}

TEST(SettingItems, CarryTheirValuesClampedToTheirRange) {
    const struct {
        char32_t item;
        // Each row fills one of the three. The empty ones check that the other two decoders refuse
        // the item, and a weighting of 0 stays distinct from no weighting.
        std::optional<int> speed, weighting, tune;
    } cases[] = {
        {speed_item(20), 20, {}, {}},       {speed_item(0), 1, {}, {}},
        {speed_item(300), 255, {}, {}},     {weighting_item(0), {}, 0, {}},
        {weighting_item(-50), {}, -50, {}}, {weighting_item(-80), {}, -50, {}},
        {weighting_item(50), {}, 50, {}},   {weighting_item(51), {}, 50, {}},
        {tune_item(1), {}, {}, 1},          {tune_item(0), {}, {}, 1},
        {tune_item(10), {}, {}, 10},        {tune_item(11), {}, {}, 10},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(speed_of(c.item), c.speed) << std::hex << unsigned(c.item);
        EXPECT_EQ(weighting_of(c.item), c.weighting) << std::hex << unsigned(c.item);
        EXPECT_EQ(tune_seconds_of(c.item), c.tune) << std::hex << unsigned(c.item);
        EXPECT_TRUE(is_setting_item(c.item)) << std::hex << unsigned(c.item);
    }
    // Carries no value, so it stands outside the table, yet it counts as a setting.
    EXPECT_TRUE(is_setting_item(HALF_SPACE));
    // The ends of each range that no constructor makes are nothing.
    const char32_t nothing[] = {SPEED_ITEM,
                                SPEED_ITEM + 256,
                                WEIGHTING_ITEM + 101,
                                TUNE_ITEM,
                                TUNE_ITEM + 11,
                                HALF_SPACE + 1,
                                U'A',
                                U' '};
    // Speeds take offsets 1 to 255 and tune seconds 1 to 10, so offset 0 is nothing for both.
    // Weightings from -50 to 50 take offsets 0 to 100, which makes 101 the first one outside.
    for (char32_t item : nothing) {
        EXPECT_FALSE(is_setting_item(item)) << std::hex << unsigned(item);
        // Tests whether a value is present, not what it is, so a decoded weighting of 0 would fail
        // here as well.
        EXPECT_FALSE(speed_of(item) || weighting_of(item) || tune_seconds_of(item));
    }
}

}  // namespace
}  // namespace clatterbox
