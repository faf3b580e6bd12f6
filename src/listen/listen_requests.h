// What a listening keyer does with each request of cwdaemon's network protocol, shared by
// clatterbox-send --listen and the window: text into the Keyer's queue through
// prepare_network_text at the network speed, the settings that speed, tone, volume and reset
// change, weighting, tune, abort, and the replies that wait until their message has been keyed.
// Neither receives nor sends: the caller owns the socket, sends the replies found due, hands the
// Keyer's new settings over its own way (the sender at once, the window in its frame's commit) and
// tells the user about left-out characters its own way.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <iosfwd>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "keyer/keyer.h"
#include "keying/keying.h"
#include "net/cwdaemon.h"
#include "net/udp_socket.h"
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

// A reply that has fallen due, and the client that asked for it.
struct DueReply {
    net::Peer to;
    std::string bytes;
    friend bool operator==(const DueReply&, const DueReply&) = default;
};

// The replies that wait for their message to be keyed, each behind a mark the Keyer keeps with
// its count of what was keyed (Keyer::place_mark): whoever else queues, takes back or stops
// around a message, the mark says when it has been keyed or cut off. Each goes back to the client
// that asked for it, whoever else sends meanwhile. Any thread may add and take; its own lock is
// never held together with the Keyer's.
class WaitingReplies {
  public:
    explicit WaitingReplies(KeyerHandle keyer);

    // A reply for `asker` that goes back once its message has been keyed: `mark` was placed behind
    // the message in the same hold of the Keyer's lock that queued it. Marks come in the order
    // they were placed. When the Keyer keeps no more marks (MARK_LIMIT wait), the oldest reply is
    // dropped: clients that ask for more without reading them lose the oldest.
    void add(std::uint64_t mark, std::string bytes, const net::Peer& asker);

    // The replies now due, oldest first, taken off the list: a message's own once it has been
    // keyed to its last letter gap, and for each stop that cut messages off (Escape, Stop, the
    // abort request) one "break" in their place to each client whose message it cut off, as
    // cwdaemon answers them. One hold of the Keyer's lock when any wait.
    std::vector<DueReply> take_due();

  private:
    struct Waiting {
        std::uint64_t mark;
        std::string bytes;
        net::Peer asker;
    };

    KeyerHandle keyer_;
    std::mutex mutex_;
    std::deque<Waiting> waiting_;
    // The stop whose "break" went last (0: none yet) and the clients it went to: the marks a stop
    // cuts off may be seen over more than one look, since a mark is placed before its reply is
    // added, and each of those clients hears one "break" for it.
    std::uint64_t break_stop_ = 0;
    std::vector<net::Peer> break_askers_;
};

class RequestApplier {
  public:
    // `start` is what the reset request goes back to, with `start_weighting` (-50 to 50); the
    // replies wait in `replies`, where the caller takes those due. `honour_exit`: false in the
    // window, which notes the exit request once and carries on.
    RequestApplier(KeyerHandle keyer, const Settings& start, ListenNotes& notes,
                   WaitingReplies& replies, bool honour_exit, int start_weighting = 0);

    // The transmitter the keying requests act on (<ESC>a, <ESC>d), and the Keyer's PTT timing at
    // start (none: nothing switches PTT), which the PTT delay changes and the reset request
    // restores. Without a keying those requests are noted once and ignored. (A tune, <ESC>c, is a
    // mark the Keyer keys, which the keying follows as any other.) `keying` must outlive this
    // applier. Before the first apply.
    void set_keying(Keying* keying, std::optional<PttTiming> ptt);

    // Window or sender thread: parses one datagram that came from `from` and carries it out on
    // the Keyer and on `settings`; the replies it asks for go back to `from`. Left-out characters
    // are counted in the outcome, not noted.
    RequestOutcome apply(std::string_view datagram, Settings& settings, const net::Peer& from);

    // What the Keyer is to be given for `settings` (keyer_params) with the weighting the logger
    // asked for: the caller's own hand-over after a request changed the settings, so that a tone
    // or volume request keeps the weighting.
    KeyerParams keyer_params_for(const Settings& settings) const;

  private:
    RequestOutcome on(const cwdaemon::Empty&, Settings&) { return {}; }
    RequestOutcome on(const cwdaemon::SendText& r, Settings&);
    RequestOutcome on(const cwdaemon::Reset&, Settings& settings);
    RequestOutcome on(const cwdaemon::SetSpeed& r, Settings& settings);
    RequestOutcome on(const cwdaemon::SetTone& r, Settings& settings);
    RequestOutcome on(const cwdaemon::SetVolume& r, Settings& settings);
    RequestOutcome on(const cwdaemon::Abort&, Settings&);
    RequestOutcome on(const cwdaemon::Exit&, Settings&);
    RequestOutcome on(const cwdaemon::SetWeighting& r, Settings& settings);
    RequestOutcome on(const cwdaemon::ReplyRequest& r, Settings&);
    RequestOutcome on(const cwdaemon::SetPtt&, Settings&);
    RequestOutcome on(const cwdaemon::Tune& r, Settings&);
    RequestOutcome on(const cwdaemon::SetPttDelay&, Settings&);
    RequestOutcome on(const cwdaemon::Unsupported& r, Settings&);
    RequestOutcome on(const cwdaemon::Malformed& r, Settings&);

    // A change of the settings' speed since the last request (the window's slider) becomes the
    // network speed.
    void follow_controls(const Settings& settings);
    // A logger's new speed or weighting, in force from where the queue stands.
    void hand_over_from_here(const Settings& settings);

    KeyerHandle keyer_;
    const Settings start_;
    const int start_weighting_;
    ListenNotes& notes_;
    WaitingReplies& replies_;
    const bool honour_exit_;
    Keying* keying_ = nullptr;
    std::optional<PttTiming> start_ptt_;
    std::optional<PttTiming> ptt_;
    // The reply requests' texts, each for the next message that comes from the same client.
    // Bounded as the waiting replies are: a flood from many ports drops the oldest.
    struct Armed {
        net::Peer asker;
        std::string reply;
    };
    std::deque<Armed> armed_;
    // The sender of the datagram being carried out.
    net::Peer from_;
    // The speed of the next text, as cwdaemon keeps it: the speed request's, stepped by a
    // text's "+" and "-", back to the settings' when the user moves the speed.
    int network_wpm_;
    float seen_wpm_;  // the settings' speed when it was last looked at
    // A text's speed steps may stand in the queue since the window's controls last set the
    // speed: the next text then needs its leading speed item to start at the network speed.
    // Without them the speed in force at the queue's end is the Keyer's own (the settings', or a
    // logger's speed request), which a speed item (whole words per minute) could only round.
    bool stepped_ = false;
    int weighting_;
};

}  // namespace clatterbox
