/*
 * Words a count as a sentence, with no state kept.
 */
#include "app/notice.h"

namespace clatterbox {

std::string dropped_notice(std::size_t dropped) {
    if (dropped == 0) {
        return {};
    }
    // Noun and both verbs change for exactly one.
    if (dropped == 1) {
        return "1 character has no Morse code and was left out";
    }
    return std::to_string(dropped) + " characters have no Morse code and were left out";
}

}  // namespace clatterbox
