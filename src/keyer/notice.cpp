/*
 * Words the two reasons for leaving characters out, the missing code first and the full buffer
 * after it; an empty string between the two functions means nothing to tell and reaches the caller
 * as nullopt.
 */
#include "keyer/notice.h"

namespace clatterbox {

std::string dropped_notice(std::size_t dropped) {
    if (dropped == 0) {
        return {};
    }
    if (dropped == 1) {
        return "1 character has no Morse code and was left out";
    }
    return std::to_string(dropped) + " characters have no Morse code and were left out";
}

std::optional<std::string> left_out_notice(std::size_t no_code, std::size_t not_queued) {
    std::string text = dropped_notice(no_code);
    if (not_queued > 0) {
        // The separator goes in only after a first clause.
        if (!text.empty()) {
            text += "; ";
        }
        text += not_queued == 1 ? std::string("1 character was not queued")
                                : std::to_string(not_queued) + " characters were not queued";
        text += ": the buffer is full";
    }
    if (text.empty()) {
        return std::nullopt;
    }
    return text;
}

}  // namespace clatterbox
