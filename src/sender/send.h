// clatterbox-send, the command-line sender: the run itself, over its options (sender/send_args.h)
// and its WAV writer (audio/wav_writer.h), as a library so that tests can call every piece.
#pragma once

#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "keyer/keyer.h"
#include "keyer/morse.h"
#include "platform/text_input.h"
#include "sender/send_interrupt.h"

namespace clatterbox {

// Exit statuses of clatterbox-send.
inline constexpr int SEND_OK = 0;
inline constexpr int SEND_FAILED = 1;     // the WAV file could not be written
inline constexpr int SEND_BAD_USAGE = 2;  // unknown option, bad or out-of-range value
inline constexpr int SEND_NO_SOUND = 3;   // no --wav and no sound to play on: nothing to do
// Stopped by a signal: 128 + its number (130 for Ctrl+C, 143 for SIGTERM), as shells report it.
inline constexpr int SEND_SIGNALLED_BASE = 128;

// Hands the Keyer as much of `chars`, from its start, as its queue has room for (the queue holds
// QUEUE_LIMIT characters), a short stretch per hold of its lock so that the sound thread never
// waits long; returns how many were queued. A longer text is fed in by calling again as sending
// makes room.
std::size_t feed_queue(KeyerHandle& keyer, std::span<const char32_t> chars);

// Text prepared as it is read, piece by piece: each piece as soon as it is in, except a tail that
// the next piece may still change, held until that piece or the end of the input: a UTF-8
// sequence cut off, or a "<" whose prosign has not closed yet ("<A" of "<AR>"). Joined, what
// comes out is the whole text prepared at once.
class StreamedText {
  public:
    // What of the text so far can be prepared now, `piece` being its newest part.
    PreparedText take(std::string_view piece);
    // The end of the input: the held tail prepared as it stands.
    PreparedText finish();
    // Bytes held for the next piece.
    std::size_t held() const noexcept { return held_.size(); }

  private:
    PreparedText prepare(std::string_view text);
    std::string held_;
    std::optional<char32_t> previous_;
};

// How many bytes at the end of `text` the text's next bytes may still change as they are
// prepared: an unfinished UTF-8 sequence, or a "<" followed by letters and digits that may yet
// become a prosign; 0 when none.
std::size_t unfinished_tail(std::string_view text) noexcept;

// The text's input, opened when a run without words needs it: keys as typed when it sounds the
// text while it is read, as lines when it reads it all first (--wav).
using OpenInput = std::function<std::unique_ptr<TextInput>(TerminalKeys)>;

// The whole program: parses `args`, takes the text (from `open_input` when there are no words),
// sends or writes the file, and returns the exit status. Sounded text is keyed as it is read, and
// the run ends once the input has ended and all of it has been heard. Messages go to `out` (help)
// and `err`. A request through `interrupt` stops the sending (the tone fades out as on Escape) or
// the file.
int run_send(std::span<const std::string_view> args, const OpenInput& open_input, std::ostream& out,
             std::ostream& err, SendInterrupt& interrupt);
// The same with the text from `in`, read in pieces as a pipe gives them.
int run_send(std::span<const std::string_view> args, std::istream& in, std::ostream& out,
             std::ostream& err, SendInterrupt& interrupt);

}  // namespace clatterbox
