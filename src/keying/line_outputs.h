// What the keying drives: the key and PTT lines of a serial port (LineOutputs, called from the
// line thread) and a rigctld's PTT (RigLink, called only from the rig's own worker thread, since
// each command is a network round trip).
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "platform/serial_port.h"

namespace clatterbox {

class LineOutputs {
  public:
    virtual ~LineOutputs() = default;
    // None when done; else the system's text, and the outputs count as lost.
    virtual std::optional<std::string> set_key(bool down) = 0;
    virtual std::optional<std::string> set_ptt(bool on) = 0;
};

// A port's two modem lines as key and PTT. `Port` is SerialPort or a test's stand-in: anything
// with `set(ModemLine, bool)` answering as SerialPort::set does.
template <class Port>
class PortLines final : public LineOutputs {
  public:
    PortLines(Port port, ModemLine key, std::optional<ModemLine> ptt)
        : port_(std::move(port)), key_(key), ptt_(ptt) {}

    std::optional<std::string> set_key(bool down) override { return port_.set(key_, down); }
    // Without a PTT line there is nothing to switch.
    std::optional<std::string> set_ptt(bool on) override {
        return ptt_ ? port_.set(*ptt_, on) : std::nullopt;
    }

  private:
    Port port_;
    ModemLine key_;
    std::optional<ModemLine> ptt_;
};

class RigLink {
  public:
    virtual ~RigLink() = default;
    // None when connected; else why not ("Connection refused", "no answer within 1 s").
    virtual std::optional<std::string> connect(std::chrono::milliseconds timeout) = 0;
    // "T 1" or "T 0" and its answer: none for "RPRT 0", else what went wrong. After a failure
    // other than a refusing answer the link is closed (connected() false).
    virtual std::optional<std::string> set_ptt(bool on, std::chrono::milliseconds timeout) = 0;
    virtual bool connected() const = 0;
};

}  // namespace clatterbox
