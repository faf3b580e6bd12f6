// The operator's memories (the settings file's "memories", F1 to F12): the text a memory key
// queues, with {MYCALL} replaced by the settings file's "mycall", and the label of its button.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "settings/settings.h"

namespace clatterbox {

inline constexpr std::string_view MYCALL_FIELD = "{MYCALL}";
// The longest label drawn after the key's name, in characters.
inline constexpr std::size_t MEMORY_LABEL_CHARS = 10;

// A memory's text as it is queued. Each {MYCALL} (exactly so written) becomes `mycall`; without a
// call set it is left out, so that no placeholder is keyed on the air, and `mycall_missing` says
// so (the window shows a notice).
struct ExpandedMemory {
    std::string text;
    bool mycall_missing = false;
};
ExpandedMemory expand_memory(std::string_view text, const std::optional<std::string>& mycall);

// The memory of F`index + 1` as it is queued; none when that key has no memory.
std::optional<ExpandedMemory> memory_text(const OnAirSettings& on_air, std::size_t index);

// The label of a memory's button: the key and the expanded text's first word in capitals, cut to
// MEMORY_LABEL_CHARS characters with "..." ("F1 CQ", "F3 DL1ABC", "F12 TU").
std::string memory_label(const OnAirSettings& on_air, std::size_t index);

// The notices of a memory key that queues nothing or leaves {MYCALL} out.
std::string no_memory_notice(std::size_t index);
inline constexpr const char* MYCALL_MISSING_NOTICE =
    "{MYCALL} was left out: the settings file has no \"mycall\"";

}  // namespace clatterbox
