// The listening keyer's loop: one datagram at a time, with the sending watched in between for the
// replies that wait for it.
#include "main/send_listen.h"

#include <array>
#include <chrono>
#include <deque>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "app/notice.h"
#include "keyer/morse.h"
#include "main/send.h"
#include "net/cwdaemon.h"
#include "settings/settings_rules.h"

namespace clatterbox {

namespace {

using Clock = std::chrono::steady_clock;
namespace cw = cwdaemon;

// How long one wait for a datagram lasts: a stop request is seen within it, as in the sender.
constexpr std::chrono::milliseconds RECEIVE_WAIT{2};
// How often the sending is looked at for the replies that wait for it.
constexpr std::chrono::milliseconds PROGRESS_EVERY{10};
// Notes of one kind: at most one line per this much time, the rest counted into the next line.
constexpr std::chrono::seconds NOTE_EVERY{1};
// Replies waiting for their message: a client that asks for more without reading them loses the
// oldest, so that a flood cannot grow the list.
constexpr std::size_t PENDING_LIMIT = 1024;

// Notes on the standard error stream that a flood of datagrams cannot multiply: the first of a
// kind is written at once, the rest of the same second are added up and written as one line when
// the second is over.
class Notes {
  public:
    enum class Form { ignored, no_code, queue_full };

    explicit Notes(std::ostream& err) : err_(err) {}

    // `key` tells kinds apart (a static text); `amount` is added to what the line reports.
    void add(Form form, std::string_view key, std::size_t amount) {
        Entry* e = find(form, key);
        e->amount += amount;
        e->times += 1;
        flush_one(*e, Clock::now());
    }
    // Writes the lines whose second is over.
    void flush() {
        const auto now = Clock::now();
        for (Entry& e : entries_) {
            flush_one(e, now);
        }
    }

  private:
    struct Entry {
        Form form;
        std::string_view key;
        std::size_t amount = 0;
        std::size_t times = 0;
        Clock::time_point last{};
        bool said = false;
    };
    Entry* find(Form form, std::string_view key) {
        for (Entry& e : entries_) {
            if (e.form == form && e.key == key) {
                return &e;
            }
        }
        // Bounded by the kinds: the parser's reasons are a fixed set of static texts.
        entries_.push_back({form, key});
        return &entries_.back();
    }
    void flush_one(Entry& e, Clock::time_point now) {
        if (e.times == 0 || (e.said && now - e.last < NOTE_EVERY)) {
            return;
        }
        switch (e.form) {
            case Form::ignored:
                err_ << "clatterbox-send: ignored a request: " << e.key;
                if (e.times > 1) {
                    err_ << " (" << e.times << " times)";
                }
                break;
            case Form::no_code:
                err_ << dropped_notice(e.amount);
                break;
            case Form::queue_full:
                err_ << "clatterbox-send: the queue is full (" << QUEUE_LIMIT
                     << " characters): " << e.amount << " more were left out";
                break;
        }
        err_ << "\n";
        err_.flush();
        e.amount = 0;
        e.times = 0;
        e.last = now;
        e.said = true;
    }

    std::ostream& err_;
    std::deque<Entry> entries_;
};

// A reply that goes back once the characters queued before it have been keyed.
struct PendingReply {
    std::uint64_t after;  // how many characters had been queued in all, its message's last included
    std::string bytes;
};

class Listener {
  public:
    Listener(KeyerHandle keyer, net::UdpSocket& socket, const Settings& start, std::ostream& err)
        : keyer_(std::move(keyer)),
          socket_(socket),
          start_(start),
          settings_(start),
          err_(err),
          notes_(err) {
        apply();
    }

    // Handles one datagram; true when it asks to end the run.
    bool handle(std::string_view datagram) {
        return std::visit([&](const auto& r) { return on(r); }, cw::parse_request(datagram));
    }

    // Sends the replies whose message has been keyed, and the notes that waited.
    void look_at_progress() {
        notes_.flush();
        if (pending_.empty()) {
            return;
        }
        const std::size_t left = keyer_.with_lock([](Keyer& k) noexcept {
            return (QUEUE_LIMIT - k.queue_room()) + (k.current() ? 1 : 0);
        });
        const std::uint64_t keyed = queued_ - left;
        while (!pending_.empty() && pending_.front().after <= keyed) {
            socket_.reply(pending_.front().bytes);
            pending_.pop_front();
        }
    }

    void stop() {
        keyer_.with_lock([](Keyer& k) noexcept { k.stop(); });
    }

  private:
    void apply() {
        keyer_.with_lock([&](Keyer& k) noexcept { k.set_params(keyer_params(settings_)); });
    }
    void reply_after_queued(std::string bytes) {
        if (pending_.size() == PENDING_LIMIT) {
            pending_.pop_front();
        }
        pending_.push_back({queued_, std::move(bytes)});
    }

    bool on(const cw::Empty&) { return false; }
    bool on(const cw::SendText& r) {
        const auto [previous, room] = keyer_.with_lock([](Keyer& k) noexcept {
            return std::pair{k.last_char(), k.queue_room()};
        });
        // Kept within the queue's room, so that a flood allocates no more than one datagram's
        // worth here.
        const PreparedText prepared = prepare_text(r.text, previous, room);
        const std::size_t fed = feed_queue(keyer_, prepared.chars);
        queued_ += fed;
        if (prepared.dropped > 0) {
            notes_.add(Notes::Form::no_code, "", prepared.dropped);
        }
        if (const std::size_t lost = prepared.over + (prepared.chars.size() - fed); lost > 0) {
            notes_.add(Notes::Form::queue_full, "", lost);
        }
        if (armed_reply_) {
            reply_after_queued(std::move(*armed_reply_));
            armed_reply_.reset();
        }
        if (r.reply_when_keyed) {
            reply_after_queued(cw::caret_reply(r.text));
        }
        return false;
    }
    bool on(const cw::Reset&) {
        settings_ = start_;
        apply();
        return false;
    }
    bool on(const cw::SetSpeed& r) {
        settings_.wpm = fit_to_range(static_cast<float>(r.wpm), WPM_RANGE);
        clamp_overall_speed(settings_);
        apply();
        return false;
    }
    bool on(const cw::SetTone& r) {
        // As cwdaemon: 0 silences the sending, any other pitch brings the sound back.
        settings_.sound = r.hz != 0;
        if (r.hz != 0) {
            settings_.tone_hz = fit_to_range(static_cast<float>(r.hz), TONE_RANGE);
        }
        apply();
        return false;
    }
    bool on(const cw::SetVolume& r) {
        settings_.volume = fit_to_range(static_cast<float>(r.percent) / 100.0f, VOLUME_RANGE);
        apply();
        return false;
    }
    bool on(const cw::Abort&) {
        // As Escape. The messages cut off were not keyed: their replies are not sent.
        stop();
        pending_.clear();
        return false;
    }
    bool on(const cw::Exit&) { return true; }
    bool on(const cw::SetWeighting& r) {
        // The engine keys dots and dashes in the exact ratio of its timing; a weighting would
        // change that, so it is accepted and left alone. Weighting 0 is that ratio (loggers such
        // as tlf send it when they start): nothing to note.
        if (r.weighting != 0 && !weighting_noted_) {
            weighting_noted_ = true;
            err_ << "clatterbox-send: weighting (<ESC>7) is not supported; its requests are "
                    "ignored\n";
            err_.flush();
        }
        return false;
    }
    bool on(const cw::ReplyRequest& r) {
        armed_reply_ = r.reply;
        return false;
    }
    bool on(const cw::Unsupported& r) {
        const auto bit = 1u << static_cast<unsigned>(r.kind);
        if ((unsupported_noted_ & bit) == 0) {
            unsupported_noted_ |= bit;
            err_ << "clatterbox-send: " << cw::unsupported_name(r.kind)
                 << " is not supported here; its requests are ignored\n";
            err_.flush();
        }
        return false;
    }
    bool on(const cw::Malformed& r) {
        notes_.add(Notes::Form::ignored, r.reason, 1);
        return false;
    }

    KeyerHandle keyer_;
    net::UdpSocket& socket_;
    const Settings start_;
    Settings settings_;
    std::ostream& err_;
    Notes notes_;
    std::uint64_t queued_ = 0;  // characters queued since the start
    std::deque<PendingReply> pending_;
    std::optional<std::string> armed_reply_;
    bool weighting_noted_ = false;
    unsigned unsupported_noted_ = 0;
};

}  // namespace

int listen_loop(KeyerHandle keyer, net::UdpSocket& socket, const Settings& start, std::ostream& err,
                SendInterrupt& interrupt, const std::function<void()>& drain) {
    Listener listener(std::move(keyer), socket, start, err);
    std::array<char, cw::MAX_DATAGRAM> buffer{};
    auto next_look = Clock::now() + PROGRESS_EVERY;
    auto finish = [&](int status) {
        listener.stop();
        if (drain) {
            drain();
        }
        return status;
    };
    while (true) {
        if (interrupt.requested() != 0) {
            return finish(SEND_SIGNALLED_BASE + interrupt.requested());
        }
        if (const auto got = socket.receive(buffer, RECEIVE_WAIT)) {
            if (listener.handle(std::string_view(buffer.data(), *got))) {
                return finish(SEND_OK);
            }
        }
        if (Clock::now() >= next_look) {
            listener.look_at_progress();
            next_look = Clock::now() + PROGRESS_EVERY;
        }
    }
}

}  // namespace clatterbox
