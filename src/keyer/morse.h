// The Morse code table and the turning of typed text into sendable characters.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace clatterbox {

// The code of `ch` as dots and dashes ("." and "-"), or none. Lower-case ASCII letters are looked
// up as upper case; nothing else changes case. Pure, allocation-free, callable from any thread.
std::optional<std::string_view> morse_code(char32_t ch) noexcept;

// Typed text turned into sendable characters (the 54 characters with a code, letters in upper
// case, and the space), with the count of characters that had no code and were left out.
struct PreparedText {
    std::vector<char32_t> chars;
    std::size_t dropped = 0;
    std::size_t over = 0;  // sendable characters past the limit: counted, not kept
};

// `previous` is the character the text continues from (see Keyer::last_char): white space right
// after a space, or at the very start, is dropped. Each maximal invalid UTF-8 sequence counts as
// one dropped character. At most `limit` characters are kept in `chars`; the text goes on being
// read, as if they had been, only to count the rest in `over`.
// Letters and digits between "<" and ">" become one prosign (keyer/signs.h): "<AR>", "<SK>",
// "<HH>"; a lone "<" or ">", or a bracketed run that cannot be one, is left out as before and
// what it bracketed is prepared as usual.
PreparedText prepare_text(std::string_view text, std::optional<char32_t> previous,
                          std::size_t limit = SIZE_MAX);

// A logger's text as cwdaemon keys it: prepared as above, except that "+" and "-" step the speed
// in force for network text (`wpm`, updated) by NETWORK_SPEED_STEP within the Keyer's range, each
// step queued as a speed item where it stands; "~" is a half space; "*", "<", ">" and "!" are the
// prosigns AR, SK, BK and SN. The text's first item is a speed item of `wpm` as it stands, so that
// each text is keyed at the speed in force when it came; a text that gives nothing else gives no
// items at all. Items take their place under `limit` but are never counted in `over`, and white
// space is folded as if they were not there.
inline constexpr int NETWORK_SPEED_STEP = 2;
PreparedText prepare_network_text(std::string_view text, std::optional<char32_t> previous, int& wpm,
                                  std::size_t limit = SIZE_MAX);

}  // namespace clatterbox
