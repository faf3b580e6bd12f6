// The real serial port and rigctld client behind the keying's outputs.
#include "keying/keying_start.h"

#include "net/rigctl.h"
#include "platform/serial_port.h"

namespace clatterbox {

namespace {

// Adapts the rigctld client to RigLink. An empty client_ is the closed state, which tells
// RigWorker to connect again before its next command.
class RigctlLink final : public RigLink {
  public:
    explicit RigctlLink(net::RigAddress address) : address_(std::move(address)) {}

    std::optional<std::string> connect(std::chrono::milliseconds timeout) override {
        std::string error;
        client_ = net::RigctlClient::connect(address_, timeout, error);
        return client_ ? std::nullopt : std::optional<std::string>(error);
    }
    std::optional<std::string> set_ptt(bool on, std::chrono::milliseconds timeout) override {
        if (!client_) {
            return "connection lost";
        }
        auto error = client_->set_ptt(on, timeout);
        // An error alone does not drop the client: while it stays connected, RigWorker's "T 0"
        // after a failed "T 1" goes over the same connection.
        if (!client_->connected()) {
            client_.reset();
        }
        return error;
    }
    bool connected() const override { return client_.has_value(); }

  private:
    net::RigAddress address_;
    std::optional<net::RigctlClient> client_;
};

}  // namespace

std::unique_ptr<Keying> start_keying(const OnAirSettings& settings,
                                     std::unique_ptr<HeardSource> source, KeyingHooks hooks,
                                     std::optional<SerialPort> opened) {
    KeyingConfig config = keying_config(settings);
    // A problem alone, such as an unparsable rig address with no port set, still makes a Keying,
    // which receives it in config.
    if (!config.any() && config.problem.empty()) {
        return nullptr;
    }
    KeyingParts parts;
    if (config.port) {
        // SerialPort::open runs only when the caller passed no port; if it fails, parts.port stays
        // null and port_error goes to the Keying.
        if (auto port =
                opened ? std::move(opened) : SerialPort::open(*config.port, parts.port_error)) {
            parts.port = std::make_unique<PortLines<SerialPort>>(std::move(*port), config.key_line,
                                                                 config.ptt_line);
        }
    }
    if (config.rig) {
        parts.rig = std::make_unique<RigctlLink>(*config.rig);
        parts.rig_name = config.rig->text();
    }
    // config is moved only here, after its lines and rig address have been read.
    return std::make_unique<Keying>(std::move(config), std::move(source), std::move(parts),
                                    std::move(hooks));
}

}  // namespace clatterbox
