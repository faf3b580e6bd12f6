// The parts of the serial port that are the same on every system: the lines' names and the moves of
// the one handle.
#include "platform/serial_port.h"

#include <utility>

namespace clatterbox {

std::string_view modem_line_name(ModemLine line) noexcept {
    return line == ModemLine::dtr ? "DTR" : "RTS";
}

SerialPort::SerialPort(std::string name, std::intptr_t handle) noexcept
    : name_(std::move(name)), handle_(handle) {}

SerialPort::SerialPort(SerialPort&& other) noexcept
    : name_(std::move(other.name_)),
      handle_(std::exchange(other.handle_, -1)),
      lost_error_(std::move(other.lost_error_)) {}

SerialPort& SerialPort::operator=(SerialPort&& other) noexcept {
    if (this != &other) {
        // The port this one held drops its lines before the other's takes its place.
        close_port();
        name_ = std::move(other.name_);
        handle_ = std::exchange(other.handle_, -1);
        lost_error_ = std::move(other.lost_error_);
    }
    return *this;
}

SerialPort::~SerialPort() {
    close_port();
}

}  // namespace clatterbox
