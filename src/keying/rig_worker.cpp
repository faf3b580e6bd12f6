// The rig's worker thread: the newest wanted PTT state to rigctld, and "T 0" after every error.
#include "keying/rig_worker.h"

#include <utility>

namespace clatterbox {

RigWorker::RigWorker(std::unique_ptr<RigLink> link, std::string name, RigHooks hooks)
    : link_(std::move(link)),
      name_(std::move(name)),
      hooks_(std::move(hooks)),
      status_("Rig " + name_ + ": connecting"),
      worker_([this] { run(); }) {}

RigWorker::~RigWorker() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        quit_ = true;
    }
    wake_.notify_all();
    worker_.join();
    // Once more only where the rig may still have PTT on: after an answered "T 0" nothing is due.
    if (may_be_on_) {
        if (link_->connected() || !link_->connect(RIG_CLOSING_TIMEOUT)) {
            link_->set_ptt(false, RIG_CLOSING_TIMEOUT);
        }
    }
}

void RigWorker::want_ptt(bool on) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (want_on_ == on) {
            return;
        }
        want_on_ = on;
        transmission_ += on ? 1 : 0;
    }
    wake_.notify_all();
}

std::string RigWorker::status() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return status_;
}

void RigWorker::set_status(std::string text, bool note) {
    text = "Rig " + name_ + ": " + text;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (status_ == text) {
            return;
        }
        status_ = text;
    }
    if (note && hooks_.note) {
        hooks_.note(text);
    }
    if (hooks_.changed) {
        hooks_.changed();
    }
}

void RigWorker::run() {
    if (auto error = link_->connect(RIG_TIMEOUT)) {
        set_status(*error, true);
    } else {
        set_status("ready", false);
    }
    bool said_on = false;          // the last answered command was "T 1"
    std::uint64_t gave_up_on = 0;  // the transmission whose "T 1" failed: no more for it
    auto retry_at = std::chrono::steady_clock::time_point{};  // the next "T 0" after a failure
    std::unique_lock<std::mutex> lock(mutex_);
    while (!quit_) {
        const bool on = want_on_ && transmission_ != gave_up_on;
        const bool retry = !on && !said_on && may_be_on_;
        if (on == said_on && !(retry && std::chrono::steady_clock::now() >= retry_at)) {
            if (retry) {
                wake_.wait_until(lock, retry_at);
            } else {
                wake_.wait(lock);
            }
            continue;
        }
        const std::uint64_t transmission = transmission_;
        lock.unlock();
        std::optional<std::string> error;
        if (!link_->connected()) {
            error = link_->connect(RIG_TIMEOUT);
        }
        if (!error) {
            may_be_on_ = may_be_on_ || on;
            error = link_->set_ptt(on, RIG_TIMEOUT);
        }
        if (!error) {
            said_on = on;
            may_be_on_ = on;
            set_status(on ? "PTT on" : "ready", false);
        } else {
            // The rig may now have PTT on: "T 0" goes out at once after a failed "T 1" (over a
            // new connection where the old one was closed), then once a RIG_RETRY until answered.
            if (on) {
                gave_up_on = transmission;
            }
            retry_at = on ? std::chrono::steady_clock::time_point{}
                          : std::chrono::steady_clock::now() + RIG_RETRY;
            said_on = false;
            set_status(*error, true);
        }
        lock.lock();
    }
}

}  // namespace clatterbox
