// What the send queue holds besides characters: prosigns (a run of letters and digits keyed as one
// character, without letter gaps), and the settings a logger's text changes where it stands in the
// queue (a speed, a weighting) with cwdaemon's half space. Each is one 32-bit item, above the
// Unicode range, so the queue, the tape and the view keep holding one char32_t per item.
// Pure, allocation-free, callable from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace clatterbox {

// The most letters and digits of one prosign (<SOS>, <HH>, <CT>: two to six).
inline constexpr std::size_t PROSIGN_MAX_LETTERS = 6;
// The most dots and dashes of any item's code: six digits of five.
inline constexpr std::size_t MAX_CODE_SYMBOLS = PROSIGN_MAX_LETTERS * 5;

// Items above the Unicode range (U+10FFFF). Prosigns are their letters packed in base 37 above
// PROSIGN_FIRST; the setting items carry their value in the low bits.
inline constexpr char32_t PROSIGN_FIRST = 0x00200000;
inline constexpr char32_t SPEED_ITEM = 0xF0000000;      // + wpm (whole, 1 to 255)
inline constexpr char32_t WEIGHTING_ITEM = 0xF1000000;  // + weighting + 50 (0 to 100)
// cwdaemon's "~" in a logger's text: a silent gap of HALF_SPACE_DOTS dots added where it stands.
inline constexpr char32_t HALF_SPACE = 0xF2000000;
inline constexpr float HALF_SPACE_DOTS = 2.0f;
// A logger's tune (<ESC>c): one mark of the tone for + seconds (1 to TUNE_MAX_SECONDS), keyed where
// it stands, with a letter gap after it. On the tape it shows as nothing.
inline constexpr char32_t TUNE_ITEM = 0xF3000000;
inline constexpr int TUNE_MAX_SECONDS = 10;
constexpr char32_t tune_item(int seconds) noexcept {
    return TUNE_ITEM +
           static_cast<char32_t>(
               seconds < 1 ? 1 : (seconds > TUNE_MAX_SECONDS ? TUNE_MAX_SECONDS : seconds));
}
std::optional<int> tune_seconds_of(char32_t item) noexcept;

// Weighting, as cwdaemon's <ESC>7 takes it: -50 to 50, 0 the standard timing.
inline constexpr int WEIGHTING_MIN = -50;
inline constexpr int WEIGHTING_MAX = 50;

// A Morse code of up to MAX_CODE_SYMBOLS dots and dashes ('.' and '-').
struct Code {
    std::array<char, MAX_CODE_SYMBOLS> symbols{};
    std::uint8_t size = 0;
    std::string_view view() const noexcept { return {symbols.data(), size}; }
    bool operator==(const Code&) const = default;
};

// The prosign of `letters` (A-Z in either case and 0-9, 2 to PROSIGN_MAX_LETTERS of them), or
// none. A single letter is that letter's character, not a prosign.
std::optional<char32_t> make_prosign(std::string_view letters) noexcept;
bool is_prosign(char32_t item) noexcept;
// Its letters in upper case ("AR"), empty for anything else.
struct ProsignLetters {
    std::array<char, PROSIGN_MAX_LETTERS> letters{};
    std::uint8_t size = 0;
    std::string_view view() const noexcept { return {letters.data(), size}; }
};
ProsignLetters prosign_letters(char32_t item) noexcept;

// The code of any item that is keyed: a character with a code (as morse_code) or a prosign (its
// letters' codes run together: <AR> is ".-.-."). None for the space, the setting items, the half
// space and characters without a code.
std::optional<Code> code_of(char32_t item) noexcept;

// The setting items and what they carry. A speed item sets the character speed in force from where
// it stands (with Farnsworth, the overall speed in force becomes the lower of its own and the new
// one); a weighting item the weighting in force. Values are clamped by the Keyer as settings are.
constexpr char32_t speed_item(int wpm) noexcept {
    return SPEED_ITEM + static_cast<char32_t>(wpm < 1 ? 1 : (wpm > 255 ? 255 : wpm));
}
constexpr char32_t weighting_item(int weighting) noexcept {
    return WEIGHTING_ITEM + static_cast<char32_t>((weighting < WEIGHTING_MIN   ? WEIGHTING_MIN
                                                   : weighting > WEIGHTING_MAX ? WEIGHTING_MAX
                                                                               : weighting) -
                                                  WEIGHTING_MIN);
}
std::optional<int> speed_of(char32_t item) noexcept;
std::optional<int> weighting_of(char32_t item) noexcept;
// A setting item, the half space or a tune: never shown on the tape, never counted as a waiting
// character (a tune is keyed, but as no character).
bool is_setting_item(char32_t item) noexcept;

}  // namespace clatterbox
