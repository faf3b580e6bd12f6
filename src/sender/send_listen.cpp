// The listening keyer's loop: one datagram at a time, with the sending watched in between for the
// replies that wait for it.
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

using Clock = std::chrono::steady_clock;
namespace cw = cwdaemon;

// How long one wait for a datagram lasts: a stop request is seen within it, as in the sender.
constexpr std::chrono::milliseconds RECEIVE_WAIT{2};
// How often the sending is looked at for the replies that wait for it.
constexpr std::chrono::milliseconds PROGRESS_EVERY{10};

class Listener {
  public:
    Listener(KeyerHandle keyer, net::UdpSocket& socket, const Settings& start, std::ostream& err)
        : keyer_(std::move(keyer)),
          socket_(socket),
          settings_(start),
          notes_(err, "clatterbox-send"),
          requests_(keyer_, start, notes_, true) {
        apply();
    }

    // Handles one datagram; true when it asks to end the run.
    bool handle(std::string_view datagram) {
        const RequestOutcome outcome = requests_.apply(datagram, settings_);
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

    // Sends the replies whose message has been keyed, and the notes that waited.
    void look_at_progress() {
        notes_.flush();
        for (const std::string& bytes : requests_.due_replies()) {
            socket_.reply(bytes);
        }
    }

    void stop() {
        keyer_.with_lock([](Keyer& k) noexcept { k.stop(); });
    }

  private:
    void apply() {
        keyer_.with_lock([&](Keyer& k) noexcept { k.set_params(keyer_params(settings_)); });
    }

    KeyerHandle keyer_;
    net::UdpSocket& socket_;
    Settings settings_;
    ListenNotes notes_;
    RequestApplier requests_;
};

}  // namespace

int listen_loop(KeyerHandle keyer, net::UdpSocket& socket, const Settings& start, std::ostream& err,
                SendInterrupt& interrupt, const std::function<void()>& drain) {
    Listener listener(std::move(keyer), socket, start, err);
    std::array<char, cw::MAX_DATAGRAM> buffer{};
    auto next_look = Clock::now() + PROGRESS_EVERY;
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
            if (listener.handle(std::string_view(buffer.data(), *got))) {
                return finish(SEND_OK);
            }
        }
        if (Clock::now() >= next_look) {
            listener.look_at_progress();
            next_look = Clock::now() + PROGRESS_EVERY;
        }
    }
}

}  // namespace clatterbox
