// The listening keyer's loop: one datagram at a time, and after each one and each wait the replies
// that have fallen due.
#include "sender/send_listen.h"

#include <array>
#include <chrono>
#include <ostream>
#include <string>
#include <string_view>

#include "listen/listen_requests.h"
#include "net/cwdaemon.h"
#include "sender/send.h"
#include "settings/settings_rules.h"

namespace clatterbox {

namespace {

namespace cw = cwdaemon;

// How long one wait for a datagram lasts: a stop request is seen within it, as in the sender, and
// a reply that fell due is sent within it.
constexpr std::chrono::milliseconds RECEIVE_WAIT{2};

class Listener {
  public:
    Listener(KeyerHandle keyer, net::UdpSocket& socket, const Settings& start, std::ostream& err,
             const ListenKeying& keying)
        : keyer_(std::move(keyer)),
          socket_(socket),
          settings_(start),
          notes_(err, "clatterbox-send"),
          replies_(keyer_),
          requests_(keyer_, start, notes_, replies_, true) {
        requests_.set_keying(keying.keying, keying.ptt);
        apply();
    }

    // Handles one datagram; true when it asks to end the run.
    bool handle(std::string_view datagram, const net::Peer& from) {
        const RequestOutcome outcome = requests_.apply(datagram, settings_, from);
        if (outcome.settings_changed) {
            apply();
        }
        if (outcome.no_code > 0) {
            notes_.add(ListenNotes::Form::no_code, "", outcome.no_code);
        }
        if (outcome.not_queued > 0) {
            notes_.add(ListenNotes::Form::queue_full, "", outcome.not_queued);
        }
        return outcome.exit;
    }

    // Sends the replies that have fallen due (an abort's "break" right after it), and the notes
    // that waited.
    void send_due() {
        notes_.flush();
        for (const DueReply& reply : replies_.take_due()) {
            socket_.reply_to(reply.to, reply.bytes);
        }
    }

    void stop() {
        keyer_.with_lock([](Keyer& k) noexcept { k.stop(); });
    }

  private:
    // The settings as the requests left them, with the logger's weighting: a speed or weighting
    // request has already put its own in force from where the queue stood, which this keeps.
    void apply() {
        const KeyerParams params = requests_.keyer_params_for(settings_);
        keyer_.with_lock([&](Keyer& k) noexcept { k.set_params(params); });
    }

    KeyerHandle keyer_;
    net::UdpSocket& socket_;
    Settings settings_;
    ListenNotes notes_;
    WaitingReplies replies_;
    RequestApplier requests_;
};

}  // namespace

int listen_loop(KeyerHandle keyer, net::UdpSocket& socket, const Settings& start, std::ostream& err,
                SendInterrupt& interrupt, const std::function<void()>& drain,
                const ListenKeying& keying) {
    Listener listener(std::move(keyer), socket, start, err, keying);
    std::array<char, cw::MAX_DATAGRAM> buffer{};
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
            if (listener.handle(std::string_view(buffer.data(), got->size), got->from)) {
                return finish(SEND_OK);
            }
        }
        listener.send_due();
    }
}

}  // namespace clatterbox
