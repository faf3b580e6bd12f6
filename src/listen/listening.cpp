// The receiving thread of the window's listening and the hand-over of datagrams and replies
// between it and the window thread.
#include "listen/listening.h"

#include <array>
#include <chrono>
#include <utility>

namespace clatterbox {

namespace {

// How long one wait for a datagram lasts: the thread sees a stop, and the replies the window
// handed over, within it.
constexpr std::chrono::milliseconds RECEIVE_WAIT{5};

// Replies handed over and not yet sent: a window that finds more at once than the thread sends
// (it cannot, the waiting list is bounded too) loses the oldest.
constexpr std::size_t OUTBOX_LIMIT = 1024;

}  // namespace

Listening::Listening(std::unique_ptr<net::UdpSocket> socket, const net::ListenAddress& address,
                     KeyerHandle keyer, const Settings& start, std::function<void()> wake,
                     std::ostream& err)
    : socket_(std::move(socket)),
      address_text_(net::ListenAddress{address.host, socket_->port()}.text()),
      wake_(std::move(wake)),
      notes_(err, "clatterbox"),
      requests_(std::move(keyer), start, notes_, false) {
    thread_ = std::thread([this] { receive_loop(); });
}

Listening::~Listening() {
    stop_.store(true);
    thread_.join();
}

void Listening::take_inbox() {
    taken_.clear();
    std::size_t dropped = 0;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        for (std::string& datagram : inbox_) {
            taken_.push_back(std::move(datagram));
        }
        inbox_.clear();
        dropped = std::exchange(inbox_dropped_, 0);
    }
    if (dropped > 0) {
        notes_.add(ListenNotes::Form::inbox_full, "", dropped);
    }
    notes_.flush();
}

void Listening::pass_on_replies() {
    std::vector<std::string> due = requests_.due_replies();
    if (due.empty()) {
        return;
    }
    std::lock_guard<std::mutex> guard(mutex_);
    for (std::string& bytes : due) {
        if (outbox_.size() == OUTBOX_LIMIT) {
            outbox_.erase(outbox_.begin());
        }
        outbox_.push_back(std::move(bytes));
    }
}

void Listening::receive_loop() {
    std::array<char, cwdaemon::MAX_DATAGRAM> buffer{};
    std::vector<std::string> replies;
    while (!stop_.load()) {
        if (const auto got = socket_->receive(buffer, RECEIVE_WAIT)) {
            bool first = false;
            {
                std::lock_guard<std::mutex> guard(mutex_);
                if (inbox_.size() < INBOX_LIMIT) {
                    first = inbox_.empty();
                    inbox_.emplace_back(buffer.data(), *got);
                } else {
                    ++inbox_dropped_;
                    dropped_total_.fetch_add(1, std::memory_order_relaxed);
                }
            }
            // One wake-up per batch: the window takes the whole inbox in its next frame.
            if (first && wake_) {
                wake_();
            }
        }
        {
            std::lock_guard<std::mutex> guard(mutex_);
            replies.swap(outbox_);
        }
        // Sent from this thread only: the socket replies to the sender of the last datagram it
        // received, which only this thread knows without a race.
        for (const std::string& bytes : replies) {
            socket_->reply(bytes);
        }
        replies.clear();
    }
}

}  // namespace clatterbox
