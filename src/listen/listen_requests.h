// What a listening keyer does with each request of cwdaemon's network protocol, shared by
// clatterbox-send --listen and the window: text into the Keyer's queue through prepare_text, the
// settings that speed, tone, volume and reset change, abort, and the replies that wait until
// their message has been keyed. Neither receives nor sends: the caller owns the socket, hands the
// Keyer's new settings over its own way (the sender at once, the window in its frame's commit) and
// tells the user about left-out characters its own way.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "keyer/keyer.h"
#include "net/cwdaemon.h"
#include "settings/settings.h"

namespace clatterbox {

// Notes on the standard error stream that a flood of datagrams cannot multiply: the first of a
// kind is written at once, the rest of the same second are added up and written as one line when
// the second is over. `program` starts each line ("clatterbox-send", "clatterbox").
class ListenNotes {
  public:
    // ignored: a malformed request (`key` its reason); no_code: characters without a Morse code;
    // queue_full: characters the full queue had no room for; inbox_full: datagrams that came
    // faster than the window took them.
    enum class Form { ignored, no_code, queue_full, inbox_full };

    ListenNotes(std::ostream& err, std::string_view program);

    // `key` tells kinds apart (a static text); `amount` is added to what the line reports.
    void add(Form form, std::string_view key, std::size_t amount);
    // Writes the lines whose second is over.
    void flush();
    // A line written once per run for kind `bit` (0 to 31); later calls with the same bit do
    // nothing.
    void once(unsigned bit, std::string_view text);

    std::ostream& err() { return err_; }
    std::string_view program() const { return program_; }

  private:
    struct Entry {
        Form form;
        std::string_view key;
        std::size_t amount = 0;
        std::size_t times = 0;
        std::chrono::steady_clock::time_point last{};
        bool said = false;
    };
    Entry* find(Form form, std::string_view key);
    void flush_one(Entry& e, std::chrono::steady_clock::time_point now);

    std::ostream& err_;
    std::string program_;
    std::deque<Entry> entries_;
    std::uint32_t once_said_ = 0;
};

// What one request did.
struct RequestOutcome {
    bool settings_changed = false;  // the settings given to `apply` changed
    bool exit = false;              // the exit request, where it is honoured
    std::size_t no_code = 0;        // characters of its text without a Morse code, left out
    std::size_t not_queued = 0;     // characters of its text the full queue had no room for
};

class RequestApplier {
  public:
    // `start` is what the reset request goes back to. `honour_exit`: false in the window, which
    // notes the exit request once and carries on.
    RequestApplier(KeyerHandle keyer, const Settings& start, ListenNotes& notes, bool honour_exit);

    // Window or sender thread: parses one datagram and carries it out on the Keyer and on
    // `settings`. Left-out characters are counted in the outcome, not noted.
    RequestOutcome apply(std::string_view datagram, Settings& settings);

    // The replies whose messages have been keyed, oldest first, taken off the waiting list (one
    // hold of the Keyer's lock when any wait).
    std::vector<std::string> due_replies();
    bool replies_waiting() const { return !pending_.empty() || break_due_; }

    // What others do to the same queue, so that the replies still wait for their own message:
    // `n` characters queued behind it (typed text), `n` taken back from its end (Backspace),
    // everything stopped (Escape, or the abort request: the replies of the messages cut off give
    // way to one "break" reply, sent at once, as cwdaemon answers them, so a logger waiting for
    // its message is not left waiting).
    void others_queued(std::size_t n) { queued_ += n; }
    void taken_back(std::size_t n);
    void stopped();

  private:
    // A reply that goes back once the characters queued before it have been keyed.
    struct PendingReply {
        std::uint64_t after;  // characters queued in all, its message's last one included
        std::string bytes;
    };

    RequestOutcome on(const cwdaemon::Empty&, Settings&) { return {}; }
    RequestOutcome on(const cwdaemon::SendText& r, Settings&);
    RequestOutcome on(const cwdaemon::Reset&, Settings& settings);
    RequestOutcome on(const cwdaemon::SetSpeed& r, Settings& settings);
    RequestOutcome on(const cwdaemon::SetTone& r, Settings& settings);
    RequestOutcome on(const cwdaemon::SetVolume& r, Settings& settings);
    RequestOutcome on(const cwdaemon::Abort&, Settings&);
    RequestOutcome on(const cwdaemon::Exit&, Settings&);
    RequestOutcome on(const cwdaemon::SetWeighting& r, Settings&);
    RequestOutcome on(const cwdaemon::ReplyRequest& r, Settings&);
    RequestOutcome on(const cwdaemon::Unsupported& r, Settings&);
    RequestOutcome on(const cwdaemon::Malformed& r, Settings&);

    void reply_after_queued(std::string bytes);

    KeyerHandle keyer_;
    const Settings start_;
    ListenNotes& notes_;
    const bool honour_exit_;
    std::uint64_t queued_ = 0;  // characters queued since the start, by anyone
    std::deque<PendingReply> pending_;
    std::optional<std::string> armed_reply_;
    bool break_due_ = false;
};

}  // namespace clatterbox
