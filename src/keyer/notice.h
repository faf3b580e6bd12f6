// The notices about typed characters that were left out (no Morse code, or the buffer full):
// shown in the window's status line and written to standard error by clatterbox-send, in the
// same words.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace clatterbox {

// "1 character has no Morse code and was left out", "{n} characters have no Morse code and were
// left out"; empty for 0.
std::string dropped_notice(std::size_t dropped);

// The notice about the characters of a frame's typed text that were left out: `no_code` of them
// had no Morse code, `not_queued` found the buffer full (QUEUE_LIMIT waiting). None when both
// are 0; when both happened in the same frame the notice tells both.
std::optional<std::string> left_out_notice(std::size_t no_code, std::size_t not_queued);

}  // namespace clatterbox
