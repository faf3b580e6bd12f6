// clatterbox-send, the command-line sender: the run itself, over its options (sender/send_args.h)
// and its WAV writer (audio/wav_writer.h), as a library so that tests can call every piece.
#pragma once

#include <iosfwd>
#include <span>
#include <string_view>

#include "keyer/keyer.h"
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

// The whole program: parses `args`, reads the text (from `in` when there are no words), sends or
// writes the file, and returns the exit status. Messages go to `out` (help) and `err`. A request
// through `interrupt` stops the sending (the tone fades out as on Escape) or the file.
int run_send(std::span<const std::string_view> args, std::istream& in, std::ostream& out,
             std::ostream& err, SendInterrupt& interrupt);

}  // namespace clatterbox
