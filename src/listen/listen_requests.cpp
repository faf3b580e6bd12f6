// The requests of a logger carried out on the Keyer and the settings, and the replies that wait
// for their message.
#include "listen/listen_requests.h"

#include <ostream>
#include <type_traits>
#include <utility>
#include <variant>

#include "keyer/morse.h"
#include "keyer/notice.h"
#include "settings/settings_rules.h"

namespace clatterbox {

namespace {

using Clock = std::chrono::steady_clock;
namespace cw = cwdaemon;

// Notes of one kind: at most one line per this much time, the rest counted into the next line.
constexpr std::chrono::seconds NOTE_EVERY{1};
// Replies waiting for their message: a client that asks for more without reading them loses the
// oldest, so that a flood cannot grow the list.
constexpr std::size_t PENDING_LIMIT = 1024;
// What a reply waiting for a message that was stopped becomes (cwdaemon's own answer).
constexpr const char* BREAK_REPLY = "break\r\n";

// The bits of ListenNotes::once beyond the unsupported kinds (0 to 8).
constexpr unsigned WEIGHTING_NOTE = 16;
constexpr unsigned EXIT_NOTE = 17;

}  // namespace

ListenNotes::ListenNotes(std::ostream& err, std::string_view program)
    : err_(err), program_(program) {}

void ListenNotes::add(Form form, std::string_view key, std::size_t amount) {
    Entry* e = find(form, key);
    e->amount += amount;
    e->times += 1;
    flush_one(*e, Clock::now());
}

void ListenNotes::flush() {
    const auto now = Clock::now();
    for (Entry& e : entries_) {
        flush_one(e, now);
    }
}

void ListenNotes::once(unsigned bit, std::string_view text) {
    const std::uint32_t mask = std::uint32_t{1} << bit;
    if ((once_said_ & mask) != 0) {
        return;
    }
    once_said_ |= mask;
    err_ << program_ << ": " << text << "\n";
    err_.flush();
}

ListenNotes::Entry* ListenNotes::find(Form form, std::string_view key) {
    for (Entry& e : entries_) {
        if (e.form == form && e.key == key) {
            return &e;
        }
    }
    // Bounded by the kinds: the parser's reasons are a fixed set of static texts.
    entries_.push_back({form, key});
    return &entries_.back();
}

void ListenNotes::flush_one(Entry& e, Clock::time_point now) {
    if (e.times == 0 || (e.said && now - e.last < NOTE_EVERY)) {
        return;
    }
    switch (e.form) {
        case Form::ignored:
            err_ << program_ << ": ignored a request: " << e.key;
            if (e.times > 1) {
                err_ << " (" << e.times << " times)";
            }
            break;
        case Form::no_code:
            err_ << dropped_notice(e.amount);
            break;
        case Form::queue_full:
            err_ << program_ << ": the queue is full (" << QUEUE_LIMIT
                 << " characters): " << e.amount << " more were left out";
            break;
        case Form::inbox_full:
            err_ << program_ << ": datagrams came faster than they could be keyed: " << e.amount
                 << " were dropped";
            break;
    }
    err_ << "\n";
    err_.flush();
    e.amount = 0;
    e.times = 0;
    e.last = now;
    e.said = true;
}

RequestApplier::RequestApplier(KeyerHandle keyer, const Settings& start, ListenNotes& notes,
                               bool honour_exit)
    : keyer_(std::move(keyer)), start_(start), notes_(notes), honour_exit_(honour_exit) {}

RequestOutcome RequestApplier::apply(std::string_view datagram, Settings& settings) {
    return std::visit([&](const auto& r) { return on(r, settings); }, cw::parse_request(datagram));
}

std::vector<std::string> RequestApplier::due_replies() {
    std::vector<std::string> due;
    if (break_due_) {
        due.emplace_back(BREAK_REPLY);
        break_due_ = false;
    }
    if (pending_.empty()) {
        return due;
    }
    const std::size_t left = keyer_.with_lock(
        [](Keyer& k) noexcept { return (QUEUE_LIMIT - k.queue_room()) + (k.current() ? 1 : 0); });
    const std::uint64_t keyed = queued_ > left ? queued_ - left : 0;
    while (!pending_.empty() && pending_.front().after <= keyed) {
        due.push_back(std::move(pending_.front().bytes));
        pending_.pop_front();
    }
    return due;
}

void RequestApplier::stopped() {
    break_due_ = break_due_ || !pending_.empty();
    pending_.clear();
}

void RequestApplier::taken_back(std::size_t n) {
    queued_ -= std::min<std::uint64_t>(n, queued_);
    // A message cut short by a take-back is answered once what is left of it has been keyed.
    for (PendingReply& p : pending_) {
        p.after = std::min(p.after, queued_);
    }
}

void RequestApplier::reply_after_queued(std::string bytes) {
    if (pending_.size() == PENDING_LIMIT) {
        pending_.pop_front();
    }
    pending_.push_back({queued_, std::move(bytes)});
}

RequestOutcome RequestApplier::on(const cw::SendText& r, Settings&) {
    const auto [previous, room] = keyer_.with_lock([](Keyer& k) noexcept {
        return std::pair{k.last_char(), k.queue_room()};
    });
    // Kept within the queue's room, so that a flood allocates no more than one datagram's worth
    // here. A datagram holds at most MAX_DATAGRAM characters: one hold of the lock queues them.
    const PreparedText prepared = prepare_text(r.text, previous, room);
    const std::size_t fed =
        keyer_.with_lock([&](Keyer& k) noexcept { return k.enqueue(prepared.chars); });
    queued_ += fed;
    RequestOutcome outcome;
    outcome.no_code = prepared.dropped;
    outcome.not_queued = prepared.over + (prepared.chars.size() - fed);
    if (armed_reply_) {
        reply_after_queued(std::move(*armed_reply_));
        armed_reply_.reset();
    }
    if (r.reply_when_keyed) {
        reply_after_queued(cw::caret_reply(r.text));
    }
    return outcome;
}

RequestOutcome RequestApplier::on(const cw::Reset&, Settings& settings) {
    settings = start_;
    return {.settings_changed = true};
}

RequestOutcome RequestApplier::on(const cw::SetSpeed& r, Settings& settings) {
    settings.wpm = fit_to_range(static_cast<float>(r.wpm), WPM_RANGE);
    clamp_overall_speed(settings);
    return {.settings_changed = true};
}

RequestOutcome RequestApplier::on(const cw::SetTone& r, Settings& settings) {
    // As cwdaemon: 0 silences the sending, any other pitch brings the sound back.
    settings.sound = r.hz != 0;
    if (r.hz != 0) {
        settings.tone_hz = fit_to_range(static_cast<float>(r.hz), TONE_RANGE);
    }
    return {.settings_changed = true};
}

RequestOutcome RequestApplier::on(const cw::SetVolume& r, Settings& settings) {
    settings.volume = fit_to_range(static_cast<float>(r.percent) / 100.0f, VOLUME_RANGE);
    return {.settings_changed = true};
}

RequestOutcome RequestApplier::on(const cw::Abort&, Settings&) {
    // As Escape.
    keyer_.with_lock([](Keyer& k) noexcept { k.stop(); });
    stopped();
    return {};
}

RequestOutcome RequestApplier::on(const cw::Exit&, Settings&) {
    if (!honour_exit_) {
        notes_.once(EXIT_NOTE,
                    "the exit request (<ESC>5) is ignored: the window is closed by its user");
    }
    return {.exit = honour_exit_};
}

RequestOutcome RequestApplier::on(const cw::SetWeighting& r, Settings&) {
    // The engine keys dots and dashes in the exact ratio of its timing; a weighting would change
    // that, so it is accepted and left alone. Weighting 0 is that ratio (loggers such as tlf send
    // it when they start): nothing to note.
    if (r.weighting != 0) {
        notes_.once(WEIGHTING_NOTE,
                    "weighting (<ESC>7) is not supported; its requests are ignored");
    }
    return {};
}

RequestOutcome RequestApplier::on(const cw::ReplyRequest& r, Settings&) {
    armed_reply_ = r.reply;
    return {};
}

RequestOutcome RequestApplier::on(const cw::Unsupported& r, Settings&) {
    std::string text(cw::unsupported_name(r.kind));
    text += " is not supported here; its requests are ignored";
    notes_.once(static_cast<unsigned>(r.kind), text);
    return {};
}

RequestOutcome RequestApplier::on(const cw::Malformed& r, Settings&) {
    notes_.add(ListenNotes::Form::ignored, r.reason, 1);
    return {};
}

}  // namespace clatterbox
