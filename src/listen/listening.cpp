// The receiving thread of the window's listening: datagrams handed over to the window thread, and
// the replies sent as they fall due.
#include "listen/listening.h"

#include <array>
#include <chrono>
#include <utility>

namespace clatterbox {

namespace {

// How long one wait for a datagram lasts: the thread sees the end of the listening, and a reply
// that fell due (its message keyed, or cut off by Escape, Stop or an abort), within it.
constexpr std::chrono::milliseconds RECEIVE_WAIT{5};

}  // namespace

Listening::Listening(std::unique_ptr<net::UdpSocket> socket, const net::ListenAddress& address,
                     KeyerHandle keyer, const Settings& start, std::function<void()> wake,
                     std::ostream& err, int start_weighting)
    : socket_(std::move(socket)),
      address_text_(net::ListenAddress{address.host, socket_->port()}.text()),
      wake_(std::move(wake)),
      notes_(err, "clatterbox"),
      replies_(keyer),
      requests_(std::move(keyer), start, notes_, replies_, false, start_weighting) {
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
        for (Arrived& datagram : inbox_) {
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

void Listening::receive_loop() {
    std::array<char, cwdaemon::MAX_DATAGRAM> buffer{};
    while (!stop_.load()) {
        if (const auto got = socket_->receive(buffer, RECEIVE_WAIT)) {
            bool first = false;
            {
                std::lock_guard<std::mutex> guard(mutex_);
                if (inbox_.size() < INBOX_LIMIT) {
                    first = inbox_.empty();
                    inbox_.push_back({std::string(buffer.data(), got->size), got->from});
                } else {
                    ++inbox_dropped_;
                }
            }
            // One wake-up per batch: the window takes the whole inbox in its next frame.
            if (first && wake_) {
                wake_();
            }
        }
        // Each reply to the client that asked for it, whoever sent the datagrams since. Looked for
        // after every datagram and every wait, so that a reply goes within one wait of falling
        // due, frames or none.
        for (const DueReply& reply : replies_.take_due()) {
            socket_->reply_to(reply.to, reply.bytes);
        }
    }
}

}  // namespace clatterbox
