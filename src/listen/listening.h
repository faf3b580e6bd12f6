// The window's listening for a logger (clatterbox --listen): a thread of its own receives the
// datagrams into a bounded inbox and wakes the window; the window carries them out in its frame,
// on the window thread, as if they were typed or the controls moved; the thread sends each reply
// as soon as it is due, without waiting for a frame.
#pragma once

#include <atomic>
#include <cstddef>
#include <deque>
#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "keyer/keyer.h"
#include "listen/listen_requests.h"
#include "net/udp_socket.h"
#include "settings/settings.h"

namespace clatterbox {

// Datagrams waiting for the next frame: a flood beyond this is dropped and noted (at most
// INBOX_LIMIT × MAX_DATAGRAM bytes wait, however fast they come).
inline constexpr std::size_t INBOX_LIMIT = 1024;

class Listening {
  public:
    // Starts receiving on `socket`. `start` is what the reset request goes back to; `wake` (the
    // shell's repaint request) is called from the receiving thread when a datagram came; notes go
    // to `err`.
    // `address` is what was asked for (its port 0 shows as the port the system chose).
    // `start_weighting` is the settings file's weighting, which the reset request goes back to.
    Listening(std::unique_ptr<net::UdpSocket> socket, const net::ListenAddress& address,
              KeyerHandle keyer, const Settings& start, std::function<void()> wake,
              std::ostream& err, int start_weighting = 0);
    // Stops the receiving thread (within one receive wait) and closes the socket.
    ~Listening();
    Listening(const Listening&) = delete;
    Listening& operator=(const Listening&) = delete;

    // "127.0.0.1:6789", as the top row shows it.
    const std::string& address_text() const { return address_text_; }

    // The transmitter the logger's keying requests act on (RequestApplier::set_keying). Window
    // thread, before the first frame takes what arrived.
    void set_keying(Keying* keying, std::optional<PttTiming> ptt) {
        requests_.set_keying(keying, ptt);
    }

    // What the Keyer is to be given for `settings`, with the weighting a logger asked for (else
    // the start's): the window hands its settings over through this while it listens, so that a
    // control moved after <ESC>7 keeps the logger's weighting.
    KeyerParams keyer_params_for(const Settings& settings) const {
        return requests_.keyer_params_for(settings);
    }

    // Window thread, once per frame: carries out the datagrams that came since the last frame on
    // the Keyer and on `settings` (outcomes added up; `settings_changed` when any changed them).
    // `apply_settings` is called after each request that changed the settings, before the next
    // one is carried out, so that text after a speed request is keyed at that speed.
    template <class ApplySettings>
    RequestOutcome take_arrived(Settings& settings, ApplySettings&& apply_settings) {
        RequestOutcome total;
        take_inbox();
        for (const Arrived& datagram : taken_) {
            const RequestOutcome one = requests_.apply(datagram.bytes, settings, datagram.from);
            if (one.settings_changed) {
                apply_settings();
                total.settings_changed = true;
            }
            total.no_code += one.no_code;
            total.not_queued += one.not_queued;
        }
        return total;
    }

  private:
    struct Arrived {
        std::string bytes;
        net::Peer from;
    };
    void receive_loop();
    void take_inbox();

    std::unique_ptr<net::UdpSocket> socket_;
    std::string address_text_;
    std::function<void()> wake_;
    ListenNotes notes_;
    // Added to on the window thread, taken from and sent on the receiving thread.
    WaitingReplies replies_;
    RequestApplier requests_;

    // Shared with the receiving thread: never held while waiting, receiving, sending or applying.
    std::mutex mutex_;
    std::deque<Arrived> inbox_;
    std::size_t inbox_dropped_ = 0;  // since the window last looked

    std::atomic<bool> stop_{false};
    std::vector<Arrived> taken_;  // the window thread's batch, its memory reused
    std::thread thread_;
};

}  // namespace clatterbox
