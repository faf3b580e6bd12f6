// The bottom panel's status line: the sender's state, the waiting characters with an estimate of
// their sending time, the key help (or the prosign being typed), and for a few seconds the notice
// about left-out characters.
#pragma once

#include <string>
#include <string_view>

#include "ui/app.h"

namespace clatterbox {

inline constexpr std::string_view KEY_HELP =
    "Backspace takes back unsent letters \u00B7 Enter = word gap \u00B7 Esc = stop";

// In the key help's place while a prosign is being typed: "Prosign <AR: > sends it as one".
std::string prosign_group_text(std::string_view letters);

// "Paused", "Ready - just start typing" or "Sending".
std::string_view state_word(const KeyerView& view);

// "Buffer: {n} character{s} waiting, about {seconds} s" for a queue with these counts (the
// Keyer's running counts, so no frame sums the queue) at the given settings.
std::string buffer_text(const SendCounts& queued, const Settings& settings);

}  // namespace clatterbox
