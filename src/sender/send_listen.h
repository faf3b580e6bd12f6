// clatterbox-send --listen: a keyer without a window for loggers that speak cwdaemon's network
// protocol. It keys the text of each datagram as cwdaemon keys it, and takes the requests for
// speed, tone, volume, weighting, tune, abort, reset, replies and exit.
#pragma once

#include <functional>
#include <iosfwd>
#include <optional>

#include "keyer/keyer.h"
#include "keying/keying.h"
#include "net/udp_socket.h"
#include "sender/send_interrupt.h"
#include "settings/settings.h"

namespace clatterbox {

// The transmitter that the logger's keying requests act on: none without a key port or rig; `ptt`
// is the Keyer's PTT timing at start.
struct ListenKeying {
    Keying* keying = nullptr;
    std::optional<PttTiming> ptt;
};

// Serves the datagrams that come to `socket`, keying on `keyer`, from the settings `start` (which
// the reset request goes back to), until a stop request through `interrupt` (the tone fades out
// as on Escape; returns 128 + its signal) or the exit request (returns 0). `drain` is called
// before returning, once the tone has been told to stop, to let what was rendered be heard.
// Notes about ignored requests go to `err`, at most one line per kind and second.
int listen_loop(KeyerHandle keyer, net::UdpSocket& socket, const Settings& start, std::ostream& err,
                SendInterrupt& interrupt, const std::function<void()>& drain = {},
                const ListenKeying& keying = {});

}  // namespace clatterbox
