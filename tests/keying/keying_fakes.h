// Stand-ins for what the keying reads and drives: a Keyer and heard timeline played from a script
// against the real clock, outputs that record every call with its time, a rig that answers late,
// wrongly or never.
#pragma once

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "keyer/keyer.h"
#include "keyer/line_state.h"
#include "keying/heard_source.h"
#include "keying/line_outputs.h"

namespace clatterbox::test {

using Clock = KeyingClock;
using namespace std::chrono_literals;

// The heard lines as a list of changes on the steady clock. What is rendered runs `latency` ahead
// of the present, as an output's buffers do, unless the output has stalled at `stalled_at`.
struct ScriptedKeyer {
    std::vector<std::pair<Clock::time_point, LineState>> changes;  // in time order
    Clock::duration latency = 60ms;
    std::optional<Clock::time_point> stalled_at;
    std::uint64_t stop_count = 0;
    bool ptt_wanted = false;
    bool busy = false;
    std::uint64_t output_count = 0;
    // Tunes' marks as the Keyer renders them (from, until): their ends are known ahead.
    std::vector<std::pair<Clock::time_point, Clock::time_point>> tunes;

    std::uint64_t stops() const { return stop_count; }
    // The character being rendered, as far as the keying reads it: a tune's mark, which the
    // Keyer shows as a space keyed, or none; and the frames left of it. A frame here is a
    // tick of the clock.
    std::optional<CurrentChar> current() const {
        if (rendering_tune()) {
            return CurrentChar{U' ', 0, true, false};
        }
        return std::nullopt;
    }
    std::uint64_t samples_left() const {
        const auto tune = rendering_tune();
        return tune ? static_cast<std::uint64_t>((tune->second - rendered_until()).count()) : 0;
    }
    std::optional<std::pair<Clock::time_point, Clock::time_point>> rendering_tune() const {
        const Clock::time_point rendered = rendered_until();
        for (const auto& tune : tunes) {
            if (rendered >= tune.first && rendered < tune.second) {
                return tune;
            }
        }
        return std::nullopt;
    }
    bool is_busy() const { return busy; }
    bool ptt_on() const { return ptt_wanted; }

    Clock::time_point rendered_until() const {
        return stalled_at ? *stalled_at : Clock::now() + latency;
    }
    LineOutlook line_at(Clock::time_point at) const {
        LineOutlook outlook;
        const Clock::time_point rendered = rendered_until();
        outlook.starved = at >= rendered;
        for (const auto& [when, state] : changes) {
            if (when <= at) {
                outlook.now = state;
            } else {
                if (when < rendered) {
                    outlook.next_at = when;
                    outlook.next = state;
                }
                break;
            }
        }
        return outlook;
    }
    // Marks from `start`: each pair is (mark, following gap); PTT from `lead` before the first
    // mark to `tail` after the last.
    void add_marks(Clock::time_point start,
                   const std::vector<std::pair<Clock::duration, Clock::duration>>& marks,
                   Clock::duration lead, Clock::duration tail) {
        changes.push_back({start - lead, {false, true}});
        Clock::time_point at = start;
        for (const auto& [mark, gap] : marks) {
            changes.push_back({at, {true, true}});
            changes.push_back({at + mark, {false, true}});
            at += mark + gap;
        }
        changes.push_back({changes.back().first + tail, {false, false}});
    }
    // A tune rendered as a mark of `rendered` from `start`, heard down for `heard` (its rendered
    // length, unless a test makes the line stick), with PTT's lead and tail.
    void add_tune(Clock::time_point start, Clock::duration rendered, Clock::duration heard,
                  Clock::duration lead, Clock::duration tail) {
        add_marks(start, {{heard, 0ms}}, lead, tail);
        tunes.emplace_back(start, start + rendered);
    }
};

// The Keyer's handle and the timeline in one: `with_lock` as KeyerHandle's, the script as both the
// Keyer (stops, ptt_on) and the timeline (line_at).
class ScriptHandle {
  public:
    ScriptHandle() : cell_(std::make_shared<Cell>()) {}
    template <class F>
    decltype(auto) with_lock(F&& f) const {
        std::lock_guard<std::mutex> guard(cell_->mutex);
        return f(cell_->script);
    }
    std::shared_ptr<const ScriptHandle> timeline() const {
        return std::make_shared<const ScriptHandle>(*this);
    }
    // Read by KeyerHeardSource with the lock already held; frames are the clock's ticks,
    // the instants those of the heard lines (a tune's end less the half ramp the source adds).
    LineOutlook line_at(Clock::time_point at) const { return cell_->script.line_at(at); }
    std::uint64_t frames_rendered() const {
        return static_cast<std::uint64_t>(
            cell_->script.rendered_until().time_since_epoch().count());
    }
    Clock::time_point heard_at(std::uint64_t frame) const {
        return Clock::time_point(Clock::duration(frame)) - TUNE_EDGE_DELAY;
    }
    std::uint64_t output_changes() const { return cell_->script.output_count; }

  private:
    struct Cell {
        std::mutex mutex;
        ScriptedKeyer script;
    };
    std::shared_ptr<Cell> cell_;
};

inline std::unique_ptr<HeardSource> script_source(const ScriptHandle& handle) {
    return std::make_unique<KeyerHeardSource<ScriptHandle, ScriptHandle>>(handle,
                                                                          handle.timeline());
}

struct LineCall {
    bool key = false;  // false: the PTT line
    bool on = false;
    Clock::time_point at;
};

// Every call the keying made, shared with the test; a failure can be armed for the next call.
class CallLog {
  public:
    void add(bool key, bool on) {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.push_back({key, on, Clock::now()});
    }
    std::vector<LineCall> calls() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }
    std::vector<LineCall> of(bool key) const {
        std::vector<LineCall> out;
        for (const LineCall& call : calls()) {
            if (call.key == key) {
                out.push_back(call);
            }
        }
        return out;
    }
    void fail_from_now(std::string error) {
        std::lock_guard<std::mutex> lock(mutex_);
        error_ = std::move(error);
    }
    std::optional<std::string> error() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return error_;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<LineCall> calls_;
    std::optional<std::string> error_;
};

class RecordingOutputs final : public LineOutputs {
  public:
    explicit RecordingOutputs(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}
    std::optional<std::string> set_key(bool down) override { return call(true, down); }
    std::optional<std::string> set_ptt(bool on) override { return call(false, on); }

  private:
    std::optional<std::string> call(bool key, bool on) {
        log_->add(key, on);
        return log_->error();
    }
    std::shared_ptr<CallLog> log_;
};

// A rigctld: each command answered after `delay` ("RPRT 0", or `answer` when set); beyond the
// timeout it counts as no answer, and the connection is closed as RigctlClient closes it.
struct RigScript {
    std::mutex mutex;
    Clock::duration delay = 0ms;
    std::optional<std::string> answer;                     // an error answer, such as "RPRT -9"
    std::optional<std::string> connect_error;              // "Connection refused"
    std::vector<std::pair<bool, Clock::time_point>> said;  // each "T n" as it went out
    int connects = 0;
};

class ScriptedRig final : public RigLink {
  public:
    explicit ScriptedRig(std::shared_ptr<RigScript> script) : script_(std::move(script)) {}

    std::optional<std::string> connect(std::chrono::milliseconds) override {
        std::lock_guard<std::mutex> lock(script_->mutex);
        ++script_->connects;
        connected_ = !script_->connect_error;
        return script_->connect_error;
    }
    std::optional<std::string> set_ptt(bool on, std::chrono::milliseconds timeout) override {
        if (!connected_) {
            return "connection lost";
        }
        Clock::duration delay;
        std::optional<std::string> answer;
        {
            std::lock_guard<std::mutex> lock(script_->mutex);
            script_->said.push_back({on, Clock::now()});
            delay = script_->delay;
            answer = script_->answer;
        }
        if (delay > timeout) {
            std::this_thread::sleep_for(timeout);
            connected_ = false;
            return "no answer within " + std::to_string(timeout.count()) + " ms";
        }
        std::this_thread::sleep_for(delay);
        return answer;
    }
    bool connected() const override { return connected_; }

  private:
    std::shared_ptr<RigScript> script_;
    bool connected_ = false;
};

// Polls `done` every millisecond for up to `limit`.
template <class F>
bool eventually(F&& done, Clock::duration limit = 3s) {
    const Clock::time_point until = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > until) {
            return false;
        }
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

inline double ms_between(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

}  // namespace clatterbox::test
