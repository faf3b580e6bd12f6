// The memories' texts as queued and their buttons' labels.
#include "ui/memories.h"

#include "keyer/utf8.h"

namespace clatterbox {

// Expands a memory's text for queueing and for its button. memory_label takes its word from
// memory_text, so the button shows the same expansion that the key queues. Nothing is kept between
// calls, so changed settings show at the next call.
ExpandedMemory expand_memory(std::string_view text, const std::optional<std::string>& mycall) {
    ExpandedMemory out;
    for (std::size_t at = text.find(MYCALL_FIELD); at != std::string_view::npos;
         at = text.find(MYCALL_FIELD)) {
        out.text.append(text.substr(0, at));
        if (mycall) {
            out.text.append(*mycall);
        } else {
            out.mycall_missing = true;
        }
        // The search resumes after the field in the source text, so an inserted call is never
        // itself searched for fields.
        text.remove_prefix(at + MYCALL_FIELD.size());
    }
    out.text.append(text);
    return out;
}

std::optional<ExpandedMemory> memory_text(const OnAirSettings& on_air, std::size_t index) {
    // The range test must come first, as it guards the indexing after it. A memory set to empty
    // text still counts as present.
    if (index >= on_air.memories.size() || !on_air.memories[index]) {
        return std::nullopt;
    }
    return expand_memory(*on_air.memories[index], on_air.mycall);
}

std::string memory_label(const OnAirSettings& on_air, std::size_t index) {
    std::string label = memory_key(index);
    const std::optional<ExpandedMemory> memory = memory_text(on_air, index);
    if (!memory) {
        return label;
    }
    std::string_view text = memory->text;
    const auto space = [](char c) { return c == ' ' || c == '\t'; };
    while (!text.empty() && space(text.front())) {
        text.remove_prefix(1);
    }
    std::size_t end = 0;
    while (end < text.size() && !space(text[end])) {
        ++end;
    }
    std::string_view word = text.substr(0, end);
    std::string first;
    std::size_t chars = 0;
    while (!word.empty() && chars < MEMORY_LABEL_CHARS) {
        const std::size_t length = std::min(decode_utf8(word).length, word.size());
        std::string piece(word.substr(0, length));
        // Only single-byte a to z are raised; longer UTF-8 characters pass through unchanged.
        if (length == 1 && piece[0] >= 'a' && piece[0] <= 'z') {
            piece[0] = static_cast<char>(piece[0] - 'a' + 'A');
        }
        first += piece;
        word.remove_prefix(length);
        ++chars;
    }
    // Anything still in the word was cut: twelve letters give ten and the dots, exactly ten give
    // no dots.
    if (!word.empty()) {
        first += "...";
    }
    if (!first.empty()) {
        label += ' ';
        label += first;
    }
    return label;
}

std::string no_memory_notice(std::size_t index) {
    return memory_key(index) + " has no memory: see \"memories\" in the settings file";
}

}  // namespace clatterbox
