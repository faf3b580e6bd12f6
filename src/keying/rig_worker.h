// A rigctld's PTT, switched from a worker thread of its own: each command is a TCP round trip of
// up to a second, so the line thread only says which state it wants and never waits. The worker
// always sends the newest wanted state; after an error it says "T 0" as soon as it can, and tries
// "T 1" again only from the next transmission on.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "keying/line_outputs.h"

namespace clatterbox {

inline constexpr std::chrono::milliseconds RIG_TIMEOUT{1000};
// Saying "T 0" on the way out: the program is closing and must not hang on a silent rig.
inline constexpr std::chrono::milliseconds RIG_CLOSING_TIMEOUT{300};
// How often "T 0" is tried again after it failed.
inline constexpr std::chrono::milliseconds RIG_RETRY{1000};

struct RigHooks {
    std::function<void()> changed;                 // the status text changed
    std::function<void(const std::string&)> note;  // one line for standard error
};

class RigWorker {
  public:
    // `name` is the address as the status shows it ("127.0.0.1:4532"). Connects at once, from
    // the worker, so that the status says whether the rig answers before the first transmission.
    RigWorker(std::unique_ptr<RigLink> link, std::string name, RigHooks hooks);
    // Stops the worker (a command under way finishes first, within its timeout), then says
    // "T 0" with a short timeout where the rig may have PTT on.
    ~RigWorker();
    RigWorker(const RigWorker&) = delete;
    RigWorker& operator=(const RigWorker&) = delete;

    // Any thread; never waits on the network.
    void want_ptt(bool on);
    // "Rig 127.0.0.1:4532: ready", "...: PTT on", "...: no answer within 1 s".
    std::string status() const;

  private:
    void run();
    void set_status(std::string text, bool note);

    std::unique_ptr<RigLink> link_;  // worker thread only, and the destructor once it has joined
    const std::string name_;
    const RigHooks hooks_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool want_on_ = false;  // guarded by mutex_
    // Transmissions wanted so far (each off-to-on counts one), so that one that starts while a
    // command is under way is not taken for the one before it; guarded by mutex_.
    std::uint64_t transmission_ = 0;
    bool quit_ = false;   // guarded by mutex_
    std::string status_;  // guarded by mutex_
    // Worker thread only, read by the destructor after the join.
    bool may_be_on_ = false;  // "T 1" went out and no "T 0" has been answered since
    std::thread worker_;      // last: started when everything above is ready
};

}  // namespace clatterbox
