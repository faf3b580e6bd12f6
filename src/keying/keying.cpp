// The line thread: reads the heard lines under the Keyer's lock, sets the port's lines to match,
// and sleeps to the next change (the last fraction of it spinning, so that an edge lands within
// a few tens of microseconds once the thread has the CPU; how long a fraction, it learns from
// its own wake-ups).
#include "keying/keying.h"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <utility>

#include "keyer/signs.h"
#include "keyer/timing.h"
#include "settings/settings_rules.h"

namespace clatterbox {

KeyingClock::duration keying_watchdog() noexcept {
    // A dash at the slowest speed, lengthened by the most weighting (0.012 dots per point).
    const Timing slowest = timing_for(WPM_RANGE.min, WPM_RANGE.min);
    const double longest = static_cast<double>(slowest.dash) +
                           0.012 * WEIGHTING_MAX * static_cast<double>(slowest.dot);
    return std::chrono::duration_cast<KeyingClock::duration>(
        std::chrono::duration<double>(longest) + std::chrono::milliseconds(100));
}

KeyingClock::duration tune_allowance(KeyingClock::duration length) noexcept {
    const KeyingClock::duration longest = std::chrono::seconds(TUNE_MAX_SECONDS);
    return std::max(std::min(length, longest) + std::chrono::milliseconds(100), keying_watchdog());
}

void SpinMargin::woke(KeyingClock::duration late) noexcept {
    late_ = std::max(late, late_ - late_ / 1024);
}

KeyingClock::duration SpinMargin::margin() const noexcept {
    return std::clamp(late_ + RESERVE, least_, most_);
}

namespace {

std::string key_name(const KeyingConfig& config) {
    if (!config.port) {
        return {};
    }
    std::string name = "Key: " + *config.port + " (" + line_text(config.key_line) + " key";
    if (config.ptt_line) {
        name += std::string(", ") + line_text(*config.ptt_line) + " PTT";
    }
    return name + ")";
}

}  // namespace

Keying::Keying(KeyingConfig config, std::unique_ptr<HeardSource> source, KeyingParts parts,
               KeyingHooks hooks)
    : config_(std::move(config)),
      source_(std::move(source)),
      port_(std::move(parts.port)),
      hooks_(std::move(hooks)),
      key_name_(key_name(config_)) {
    if (config_.port && !port_) {
        // Without the port nothing is keyed, so PTT is not switched either: a rig on the air
        // with no key would only carry a dead carrier.
        key_status_ = "Key: " + *config_.port + " cannot be opened: " + parts.port_error;
        dead_ = true;
        note(key_status_);
    } else if (port_) {
        key_status_ = key_name_ + ": ready";
    }
    if (!dead_ && parts.rig) {
        rig_ = std::make_unique<RigWorker>(
            std::move(parts.rig), std::move(parts.rig_name),
            RigHooks{hooks_.request_repaint, [this](const std::string& line) { note(line); }});
    }
    thread_ = std::thread([this] { run(); });
}

Keying::~Keying() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        quit_ = true;
    }
    wake_.notify_all();
    thread_.join();
    // The line thread has wanted PTT off as it ended; the worker says "T 0" on its way out.
    rig_.reset();
}

std::string Keying::status() const {
    std::string text;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        text = key_status_;
    }
    auto add = [&text](const std::string& part) {
        if (!part.empty()) {
            text += (text.empty() ? "" : " · ") + part;
        }
    };
    if (rig_) {
        add(rig_->status());
    }
    add(config_.problem);
    return text;
}

std::optional<bool> Keying::priority_granted() const noexcept {
    const int granted = priority_.load();
    return granted < 0 ? std::nullopt : std::optional<bool>(granted == 1);
}

void Keying::hold_ptt(bool on) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        hold_ = on;
    }
    wake_.notify_all();
}

void Keying::note(const std::string& line) {
    std::lock_guard<std::mutex> lock(note_mutex_);
    if (hooks_.note) {
        hooks_.note(line);
    } else {
        std::cerr << "clatterbox: " << line << '\n' << std::flush;
    }
}

void Keying::set_key_status(std::string text) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (key_status_ == text) {
            return;
        }
        key_status_ = std::move(text);
    }
    if (hooks_.request_repaint) {
        hooks_.request_repaint();
    }
}

void Keying::lost(const std::string& error) {
    const std::string text = "Key: " + *config_.port + " lost: " + error;
    note(text);
    // The port may still take the other line's drop (only one line may have failed).
    port_->set_key(false);
    port_->set_ptt(false);
    port_.reset();
    dead_ = true;
    if (rig_) {
        rig_->want_ptt(false);
    }
    set_key_status(text);
}

void Keying::run() noexcept {
    if (hooks_.raise_priority) {
        const bool granted = hooks_.raise_priority();
        priority_ = granted ? 1 : 0;
        if (!granted) {
            note(
                "Key: no real-time priority for the keying thread; edges may be late "
                "on a busy machine");
        }
    } else {
        priority_ = 0;
    }
    const KeyingClock::duration watchdog = keying_watchdog();
    bool key = false;  // as the port has it
    bool ptt = false;  // as the port has it and the rig is asked for
    KeyingClock::time_point key_down_at{};
    KeyingClock::time_point key_up_at{};
    std::uint64_t stops = 0;
    bool first = true;
    // After a stop the key stays up while the tone rendered before it plays out: until `up_until`
    // has passed and the heard line has come up since (the stop's fade may be heard a moment
    // after the last frame rendered before it).
    KeyingClock::time_point up_until{};
    bool after_stop = false;
    bool tripped = false;  // the watchdog took the key up
    // After a stop, or when the output changes under the sending, the key is up at once and PTT
    // follows within its tail from then (the heard tail would end a latency later). An output
    // change also keeps the key up to the end of the message: what it followed is gone.
    std::uint64_t outputs = 0;
    bool ptt_cut = false;
    KeyingClock::time_point ptt_cut_at{};
    bool cut_to_the_end = false;
    // How long the key now down may stay down: the watchdog, or a tune's own length and margin.
    KeyingClock::duration allowed = watchdog;
    SpinMargin spin(KEYING_SPIN, KEYING_SPIN_MAX);

    // Key before PTT on the way up, PTT after the key on the way down. False: the port is lost.
    auto set_key = [&](bool down, KeyingClock::time_point now) {
        if (port_) {
            if (auto error = port_->set_key(down)) {
                lost(*error);
                return false;
            }
        }
        key = down;
        (down ? key_down_at : key_up_at) = now;
        return true;
    };
    auto set_ptt = [&](bool on) {
        if (rig_) {
            rig_->want_ptt(on);
        }
        if (port_) {
            if (auto error = port_->set_ptt(on)) {
                lost(*error);
                return false;
            }
        }
        ptt = on;
        return true;
    };

    std::unique_lock<std::mutex> lock(mutex_);
    while (!quit_) {
        if (dead_) {
            wake_.wait(lock, [this] { return quit_; });
            break;
        }
        const bool hold = hold_;
        lock.unlock();

        const KeyingClock::time_point now = KeyingClock::now();
        const HeardLines lines = source_->read(now, stops);
        const LineState heard = lines.outlook.now;
        const bool starved = lines.outlook.starved;
        if (!first && lines.stops != stops) {
            up_until = lines.rendered_heard_at.value_or(now);
            after_stop = true;
            // A cut already under way keeps its deadline: PTT, once let go, is not raised again.
            if (!ptt_cut) {
                ptt_cut = true;
                ptt_cut_at = now + config_.tail;
            }
        }
        if (!first && lines.output_changes != outputs) {
            if (!ptt_cut) {
                ptt_cut = true;
                ptt_cut_at = now + config_.tail;
            }
            cut_to_the_end = true;
            if (lines.busy || lines.sending) {
                note(key_name_ +
                     ": the sound output changed: the key stays up to the end of "
                     "the message");
            }
        }
        outputs = lines.output_changes;
        stops = lines.stops;
        first = false;
        const bool sending = lines.sending || (heard.ptt && !starved);
        sending_ = sending;
        if (after_stop && now >= up_until && !heard.key_down && !starved) {
            after_stop = false;
        }

        // Over once new text follows a stop, or once the transmission has ended both as rendered
        // and as heard (a stalled output says nothing of that).
        const bool over = !lines.sending && !lines.busy && !heard.ptt && !starved;
        if (ptt_cut && ((!cut_to_the_end && lines.busy) || over)) {
            ptt_cut = false;
            cut_to_the_end = false;
        }
        bool heard_key = heard.key_down && !starved && !after_stop && !cut_to_the_end;
        if (tripped) {
            if (!heard.key_down && !starved) {
                tripped = false;
            } else {
                heard_key = false;
            }
        }
        bool want_key = heard_key;
        if (want_key && !key) {
            // The mark heard from now is a tune's when the Keyer is rendering a tune's mark and
            // no key-up lies between what is heard and what is rendered: the same mark.
            const bool up_rendered = lines.outlook.next_at && !lines.outlook.next.key_down;
            allowed = lines.tune_heard_until && !up_rendered
                          ? tune_allowance(*lines.tune_heard_until - now)
                          : watchdog;
        }
        if (want_key && key && now - key_down_at >= allowed) {
            tripped = true;
            want_key = false;
            note(key_name_ + ": key held down past " +
                 std::to_string(std::chrono::round<std::chrono::milliseconds>(allowed).count()) +
                 " ms: key up until the sending lets it go");
        }
        // A stalled output says nothing of the transmission: the key is up (above), and PTT
        // stays on for a tail from the last key-up, as if the sending had ended there.
        const KeyingClock::time_point last_up = key ? now : key_up_at;
        const bool heard_ptt = (starved ? ptt && now < last_up + config_.tail : heard.ptt) &&
                               !(ptt_cut && now >= ptt_cut_at);
        const bool want_ptt = want_key || heard_ptt || hold;

        bool ok = true;
        if (want_ptt && !ptt) {
            ok = set_ptt(true);
        }
        if (ok && want_key != key) {
            ok = set_key(want_key, now);
        }
        if (ok && !want_ptt && ptt) {
            ok = set_ptt(false);
        }
        if (!ok) {
            lock.lock();
            continue;
        }
        if (port_) {
            set_key_status(key_name_ + (sending ? ": keying" : ptt ? ": PTT on" : ": ready"));
        }

        // The next instant something may change; a read every KEYING_POLL at the latest, which
        // also sees a stop and new text in time.
        KeyingClock::time_point deadline = now + KEYING_POLL;
        bool exact = false;
        auto consider = [&](KeyingClock::time_point at) {
            if (at > now && at < deadline) {
                deadline = at;
                exact = true;
            }
        };
        if (!starved && lines.outlook.next_at) {
            consider(*lines.outlook.next_at);
        }
        if (after_stop) {
            consider(up_until);
        }
        if (key) {
            consider(key_down_at + allowed);
        }
        if (starved && ptt) {
            consider(key_up_at + config_.tail);
        }
        if (ptt_cut && ptt) {
            consider(ptt_cut_at);
        }

        lock.lock();
        const KeyingClock::time_point wake_at = exact ? deadline - spin.margin() : deadline;
        // Only a wait that slept says how late the system wakes the thread: one to an instant
        // already past returns at once.
        const bool slept = wake_at > KeyingClock::now();
        const bool woken = wake_.wait_until(lock, wake_at, [&] { return quit_ || hold_ != hold; });
        if (slept && !woken) {
            spin.woke(KeyingClock::now() - wake_at);
        }
        if (exact && !quit_ && hold_ == hold) {
            lock.unlock();
            while (KeyingClock::now() < deadline) {
            }
            lock.lock();
        }
    }
    lock.unlock();
    // Every way out: the key up at once, then PTT (no tail: the program is going).
    if (key) {
        set_key(false, KeyingClock::now());
    }
    if (ptt) {
        set_ptt(false);
    }
    if (rig_) {
        rig_->want_ptt(false);
    }
}

}  // namespace clatterbox
