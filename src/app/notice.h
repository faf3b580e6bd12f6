// The notice about typed characters that have no Morse code: shown in the window's status line
// and written to standard error by clatterbox-send, in the same words.
#pragma once

#include <cstddef>
#include <string>

namespace clatterbox {

// "1 character has no Morse code and was left out", "{n} characters have no Morse code and were
// left out"; empty for 0.
std::string dropped_notice(std::size_t dropped);

}  // namespace clatterbox
