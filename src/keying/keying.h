// The keying: a thread of its own that keys a transmitter from the tone as it is heard. The key
// line is down exactly while a mark is heard; PTT (the port's other line, and/or a rigctld) is on
// from a transmission's lead to its tail's end. It fails safe: a stop, a stalled output, a key
// held down too long, a lost port and every way out take the key up at once and PTT after it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "keying/heard_source.h"
#include "keying/keying_config.h"
#include "keying/line_outputs.h"
#include "keying/rig_worker.h"

namespace clatterbox {

// The slowest speed's longest mark (a dash at 5 wpm) plus 100 ms: no key-down lasts longer,
// but for a tune's.
KeyingClock::duration keying_watchdog() noexcept;
// A tune's mark (a logger's <ESC>c, keyer/signs.h) of `length` as heard may stay down that long,
// at most TUNE_MAX_SECONDS, plus 100 ms; never less than the watchdog.
KeyingClock::duration tune_allowance(KeyingClock::duration length) noexcept;
// How often the line thread reads the timeline when no change is due sooner; the sound is rendered
// tens of ms ahead, so the next edge is always known in time.
inline constexpr std::chrono::milliseconds KEYING_POLL{3};
// Before an edge the thread sleeps to a margin before it, then spins. The margin covers how late
// the system has lately woken the thread: at least KEYING_SPIN, more after late wake-ups (a
// virtual machine wakes even a real-time thread a millisecond or two late now and then), at most
// KEYING_SPIN_MAX. Windows wakes a waiting thread on its timer's ticks (1 ms at best), so the
// spin there always covers two of them.
#ifdef _WIN32
inline constexpr std::chrono::microseconds KEYING_SPIN{2000};
inline constexpr std::chrono::microseconds KEYING_SPIN_MAX{2000};
#else
inline constexpr std::chrono::microseconds KEYING_SPIN{300};
inline constexpr std::chrono::microseconds KEYING_SPIN_MAX{2000};
#endif

// The spin margin, learnt from the line thread's own wake-ups: the latest late wake-up, fading
// by a 1024th with each wake-up after it (the thread wakes at least every KEYING_POLL, so by
// two thirds in about 3 s), plus a reserve; within [least, most].
class SpinMargin {
  public:
    SpinMargin(std::chrono::microseconds least, std::chrono::microseconds most) noexcept
        : least_(least), most_(most) {}
    // How late a wait returned after the instant it was asked to (negative: early).
    void woke(KeyingClock::duration late) noexcept;
    KeyingClock::duration margin() const noexcept;

    // Spin beyond the latest late wake-up, for one a little later still.
    static constexpr std::chrono::microseconds RESERVE{200};

  private:
    KeyingClock::duration least_;
    KeyingClock::duration most_;
    KeyingClock::duration late_{0};
};

struct KeyingHooks {
    // Asked once from the line thread as it starts (the programs pass SDL's thread priority);
    // true when granted.
    std::function<bool()> raise_priority;
    // The status text changed; any thread.
    std::function<void()> request_repaint;
    // One line for standard error, without the program's name; any thread, never two at once.
    // None: std::cerr, after "clatterbox: ".
    std::function<void(const std::string&)> note;
};

// What drives the lines, opened by start_keying (keying_start.h) or given by a test.
struct KeyingParts {
    std::unique_ptr<LineOutputs> port;  // none: no port configured, or it could not be opened
    std::string port_error;             // why it could not be opened
    std::unique_ptr<RigLink> rig;       // none: no rig configured
    std::string rig_name;               // its address as the status shows it: "127.0.0.1:4532"
};

class Keying {
  public:
    // Starts the line thread (and the rig's worker). `config.port` and `config.rig` name what
    // `parts` holds.
    Keying(KeyingConfig config, std::unique_ptr<HeardSource> source, KeyingParts parts,
           KeyingHooks hooks);
    // Key up at once, PTT off, the thread joined, then the rig told "T 0" (a short timeout).
    ~Keying();
    Keying(const Keying&) = delete;
    Keying& operator=(const Keying&) = delete;

    // For the window's sound row, without the Keyer's lock: "Key: /dev/ttyUSB0 (DTR key, RTS
    // PTT): ready" ("keying", "PTT on", "lost: Input/output error", "cannot be opened: ..."),
    // then " · Rig 127.0.0.1:4532: ready" when there is a rig.
    std::string status() const;
    // Whether the line thread got the priority it asked for; none until it has asked.
    std::optional<bool> priority_granted() const noexcept;

    // PTT held on until released (<ESC>a1 / a0); released on every way out. (A logger's tune is
    // a mark the Keyer keys, which the key line follows as any other.)
    void hold_ptt(bool on);

  private:
    void run() noexcept;
    void note(const std::string& line);
    void set_key_status(std::string text);
    void lost(const std::string& error);
    bool outputs_live() const noexcept { return port_ != nullptr || rig_ != nullptr; }

    const KeyingConfig config_;
    const std::unique_ptr<HeardSource> source_;
    std::unique_ptr<LineOutputs> port_;  // line thread only once started; null after a loss
    const KeyingHooks hooks_;
    const std::string key_name_;  // "Key: /dev/ttyUSB0 (DTR key, RTS PTT)"; empty: no port
    std::mutex note_mutex_;

    mutable std::mutex mutex_;  // guards what follows, down to the atomics
    std::condition_variable wake_;
    bool quit_ = false;
    bool hold_ = false;
    std::string key_status_;

    std::atomic<bool> sending_{false};  // last read: a transmission of the Keyer's is on
    std::atomic<bool> dead_{false};     // the port was lost or never opened: nothing is keyed
    std::atomic<int> priority_{-1};     // -1 not asked yet, 0 refused, 1 granted
    std::unique_ptr<RigWorker> rig_;    // its own thread; want_ptt never waits
    std::thread thread_;                // last: started when everything above is ready
};

}  // namespace clatterbox
