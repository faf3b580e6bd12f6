// The requests of a logger carried out on the Keyer and the settings, and the replies that wait
// for their message.
#include "listen/listen_requests.h"

#include <algorithm>
#include <cmath>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "keyer/morse.h"
#include "keyer/notice.h"
#include "keyer/signs.h"
#include "settings/settings_rules.h"

namespace clatterbox {

namespace {

using Clock = std::chrono::steady_clock;
namespace cw = cwdaemon;

// Notes of one kind: at most one line per this much time, the rest counted into the next line.
constexpr std::chrono::seconds NOTE_EVERY{1};
// What a reply waiting for a message that was stopped becomes (cwdaemon's own answer).
constexpr const char* BREAK_REPLY = "break\r\n";

// The bits of ListenNotes::once beyond the unsupported kinds (0 to 5).
constexpr unsigned EXIT_NOTE = 17;
constexpr unsigned PTT_NOTE = 18;
constexpr unsigned PTT_DELAY_NOTE = 20;

// The network speed for a speed of the settings: whole words per minute, as text carries it.
int whole_wpm(float wpm) {
    return static_cast<int>(std::lround(fit_to_range(wpm, WPM_RANGE)));
}

// Noted once, as a request for hardware Clatterbox has not got.
void note_unsupported(ListenNotes& notes, unsigned bit, std::string_view name) {
    std::string text(name);
    text += " is not supported here; its requests are ignored";
    notes.once(bit, text);
}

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

WaitingReplies::WaitingReplies(KeyerHandle keyer) : keyer_(std::move(keyer)) {}

void WaitingReplies::add(std::uint64_t mark, std::string bytes, const net::Peer& asker) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (waiting_.size() == MARK_LIMIT) {
        waiting_.pop_front();
    }
    waiting_.push_back({mark, std::move(bytes), asker});
}

std::vector<DueReply> WaitingReplies::take_due() {
    std::vector<std::uint64_t> marks;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        if (waiting_.empty()) {
            return {};
        }
        marks.reserve(waiting_.size());
        for (const Waiting& w : waiting_) {
            marks.push_back(w.mark);
        }
    }
    // Marks are reached in the order they were placed, and a stop cuts off all that are not:
    // the settled ones come first, so the look ends at the first still waiting.
    std::vector<std::optional<MarkState>> states(marks.size());
    const std::size_t looked = keyer_.with_lock([&](Keyer& k) noexcept {
        std::size_t i = 0;
        while (i < marks.size()) {
            states[i] = k.mark_state(marks[i]);
            ++i;
            if (states[i - 1] && !states[i - 1]->reached) {
                break;
            }
        }
        return i;
    });
    std::vector<DueReply> due;
    std::lock_guard<std::mutex> guard(mutex_);
    for (std::size_t i = 0; i < looked && !waiting_.empty(); ++i) {
        Waiting& front = waiting_.front();
        if (front.mark != marks[i]) {
            continue;  // dropped by `add` meanwhile
        }
        const std::optional<MarkState>& state = states[i];
        if (state && !state->reached) {
            break;
        }
        if (state && state->stop == 0) {
            due.push_back({front.asker, std::move(front.bytes)});
        } else if (state) {
            // Marks settle in the order they were placed, so the stops that cut them off only
            // ever grow along the list: the clients of an earlier stop are done with.
            if (state->stop != break_stop_) {
                break_stop_ = state->stop;
                break_askers_.clear();
            }
            if (std::find(break_askers_.begin(), break_askers_.end(), front.asker) ==
                break_askers_.end()) {
                break_askers_.push_back(front.asker);
                due.push_back({front.asker, BREAK_REPLY});
            }
        }
        // No state: the Keyer no longer keeps its mark, which `add` would have dropped too.
        waiting_.pop_front();
    }
    return due;
}

RequestApplier::RequestApplier(KeyerHandle keyer, const Settings& start, ListenNotes& notes,
                               WaitingReplies& replies, bool honour_exit, int start_weighting)
    : keyer_(std::move(keyer)),
      start_(start),
      start_weighting_(std::clamp(start_weighting, WEIGHTING_MIN, WEIGHTING_MAX)),
      notes_(notes),
      replies_(replies),
      honour_exit_(honour_exit),
      network_wpm_(whole_wpm(start.wpm)),
      seen_wpm_(start.wpm),
      weighting_(start_weighting_) {}

void RequestApplier::set_keying(Keying* keying, std::optional<PttTiming> ptt) {
    keying_ = keying;
    start_ptt_ = ptt;
    ptt_ = ptt;
}

RequestOutcome RequestApplier::apply(std::string_view datagram, Settings& settings,
                                     const net::Peer& from) {
    from_ = from;
    follow_controls(settings);
    return std::visit([&](const auto& r) { return on(r, settings); }, cw::parse_request(datagram));
}

KeyerParams RequestApplier::keyer_params_for(const Settings& settings) const {
    KeyerParams params = keyer_params(settings);
    params.weighting = weighting_;
    return params;
}

void RequestApplier::follow_controls(const Settings& settings) {
    if (settings.wpm == seen_wpm_) {
        return;
    }
    // The controls' new speed applies to everything not yet keyed, the text's steps included.
    seen_wpm_ = settings.wpm;
    network_wpm_ = whole_wpm(settings.wpm);
    stepped_ = false;
}

void RequestApplier::hand_over_from_here(const Settings& settings) {
    const KeyerParams params = keyer_params_for(settings);
    keyer_.with_lock([&](Keyer& k) noexcept {
        if (!k.set_params_from_here(params)) {
            // The queue is full: no room for the setting's item, so it applies to all not yet
            // keyed, as the window's controls do.
            k.set_params(params);
        }
    });
    // A text's steps queued before still stand: the next text starts with its speed item.
    seen_wpm_ = settings.wpm;
    network_wpm_ = whole_wpm(settings.wpm);
}

RequestOutcome RequestApplier::on(const cw::SendText& r, Settings&) {
    const auto [previous, room] = keyer_.with_lock([](Keyer& k) noexcept {
        return std::pair{k.last_char(), k.queue_room()};
    });
    // Kept within the queue's room, so that a flood allocates no more than one datagram's worth
    // here. A datagram holds at most MAX_DATAGRAM characters: one hold of the lock queues them.
    // The leading speed item is left out below when it is not needed: room for it beyond the
    // queue's then.
    PreparedText prepared =
        prepare_network_text(r.text, previous, network_wpm_, stepped_ ? room : room + 1);
    const bool steps =
        std::any_of(prepared.chars.begin() + (prepared.chars.empty() ? 0 : 1), prepared.chars.end(),
                    [](char32_t c) { return speed_of(c).has_value(); });
    if (!stepped_ && !prepared.chars.empty() && speed_of(prepared.chars.front())) {
        // The speed in force at the queue's end is the settings' own: the text starts there.
        prepared.chars.erase(prepared.chars.begin());
    }
    stepped_ = stepped_ || steps;
    // The replies' marks go behind the message in the hold that queues it, so that nothing
    // queued by anyone else comes between.
    struct Fed {
        std::size_t chars = 0;
        std::uint64_t armed_mark = 0;
        std::uint64_t caret_mark = 0;
    };
    const auto armed_at = std::find_if(armed_.begin(), armed_.end(),
                                       [&](const Armed& a) { return a.asker == from_; });
    const bool armed = armed_at != armed_.end();
    const Fed fed = keyer_.with_lock([&](Keyer& k) noexcept {
        Fed f;
        f.chars = k.enqueue(prepared.chars);
        f.armed_mark = armed ? k.place_mark() : 0;
        f.caret_mark = r.reply_when_keyed ? k.place_mark() : 0;
        return f;
    });
    RequestOutcome outcome;
    outcome.no_code = prepared.dropped;
    outcome.not_queued = prepared.over + (prepared.chars.size() - fed.chars);
    if (armed) {
        replies_.add(fed.armed_mark, std::move(armed_at->reply), from_);
        armed_.erase(armed_at);
    }
    if (r.reply_when_keyed) {
        replies_.add(fed.caret_mark, cw::caret_reply(r.text), from_);
    }
    return outcome;
}

RequestOutcome RequestApplier::on(const cw::Reset&, Settings& settings) {
    settings = start_;
    weighting_ = start_weighting_;
    hand_over_from_here(settings);
    if (keying_ != nullptr && ptt_ != start_ptt_) {
        ptt_ = start_ptt_;
        keyer_.with_lock([&](Keyer& k) noexcept { k.set_ptt(ptt_); });
    }
    return {.settings_changed = true};
}

RequestOutcome RequestApplier::on(const cw::SetSpeed& r, Settings& settings) {
    // The speed of the text that comes from here on; what waits keeps the speed it came with.
    settings.wpm = fit_to_range(static_cast<float>(r.wpm), WPM_RANGE);
    clamp_overall_speed(settings);
    hand_over_from_here(settings);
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
    // As Escape. The replies of the messages it cuts off see the stop in their marks.
    keyer_.with_lock([](Keyer& k) noexcept { k.stop(); });
    return {};
}

RequestOutcome RequestApplier::on(const cw::Exit&, Settings&) {
    if (!honour_exit_) {
        notes_.once(EXIT_NOTE,
                    "the exit request (<ESC>5) is ignored: the window is closed by its user");
    }
    return {.exit = honour_exit_};
}

RequestOutcome RequestApplier::on(const cw::SetWeighting& r, Settings& settings) {
    // From where the queue stands, as the speed. The settings have no weighting of their own:
    // the applier keeps it and hands it over with them.
    weighting_ = r.weighting;
    hand_over_from_here(settings);
    return {};
}

RequestOutcome RequestApplier::on(const cw::ReplyRequest& r, Settings&) {
    // A client's second request before its next message takes the first one's place.
    for (Armed& a : armed_) {
        if (a.asker == from_) {
            a.reply = r.reply;
            return {};
        }
    }
    if (armed_.size() == MARK_LIMIT) {
        armed_.pop_front();
    }
    armed_.push_back({from_, r.reply});
    return {};
}

// The requests that key the transmitter act on the keying; without one (no key port, no rig)
// they are noted once and ignored, as the unsupported ones are.
RequestOutcome RequestApplier::on(const cw::SetPtt& r, Settings&) {
    if (keying_ == nullptr) {
        note_unsupported(notes_, PTT_NOTE, cw::SetPtt::NAME);
        return {};
    }
    keying_->hold_ptt(r.on);
    return {};
}

RequestOutcome RequestApplier::on(const cw::Tune& r, Settings&) {
    // The tone for that long where the queue stands, as one mark: the keying's key line follows
    // it as any other mark (with PTT's lead and tail), so without a key port it is the tone alone.
    if (r.seconds <= 0) {
        return {};
    }
    const char32_t item = tune_item(r.seconds);
    const std::size_t queued = keyer_.with_lock(
        [&](Keyer& k) noexcept { return k.enqueue(std::span<const char32_t>(&item, 1)); });
    return {.not_queued = 1 - queued};
}

RequestOutcome RequestApplier::on(const cw::SetPttDelay& r, Settings&) {
    // The delay is the lead of the transmissions that start from here on, as cwdaemon waits it
    // between PTT and the first key-down.
    if (keying_ == nullptr || !ptt_) {
        note_unsupported(notes_, PTT_DELAY_NOTE, cw::SetPttDelay::NAME);
        return {};
    }
    ptt_->lead_seconds = static_cast<float>(r.ms) / 1000.0f;
    keyer_.with_lock([&](Keyer& k) noexcept { k.set_ptt(ptt_); });
    return {};
}

RequestOutcome RequestApplier::on(const cw::Unsupported& r, Settings&) {
    note_unsupported(notes_, static_cast<unsigned>(r.kind), cw::unsupported_name(r.kind));
    return {};
}

RequestOutcome RequestApplier::on(const cw::Malformed& r, Settings&) {
    notes_.add(ListenNotes::Form::ignored, r.reason, 1);
    return {};
}

}  // namespace clatterbox
