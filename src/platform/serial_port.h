// A serial port used only for its modem lines (DTR and RTS), which key a transmitter and switch its
// PTT. Nothing is read or written on the port. Linux and Windows sides.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace clatterbox {

enum class ModemLine { dtr, rts };

// "DTR" or "RTS".
std::string_view modem_line_name(ModemLine line) noexcept;

class SerialPort {
  public:
    // Opens `name` (/dev/ttyUSB0; COM3, also COM10 and above) for its lines alone and drops both
    // lines at once. On Linux the port is opened without becoming the controlling terminal and
    // without waiting for a carrier, and set to hang up on close (HUPCL), so that the kernel drops
    // the lines when the program dies however it dies. None on failure, with `error` set to the
    // system's text ("Permission denied", "No such file or directory", "not a serial port").
    static std::optional<SerialPort> open(const std::string& name, std::string& error);

    SerialPort(SerialPort&& other) noexcept;
    SerialPort& operator=(SerialPort&& other) noexcept;
    SerialPort(const SerialPort&) = delete;
    SerialPort& operator=(const SerialPort&) = delete;
    // Drops both lines (errors ignored) and closes the port.
    ~SerialPort();

    // Raises (`on`) or drops one line. None when done; else the system's text (the adapter was
    // unplugged: "Input/output error"), and the port counts as lost from then on: later calls
    // fail at once with the same text.
    std::optional<std::string> set(ModemLine line, bool on);

    const std::string& name() const noexcept { return name_; }
    bool lost() const noexcept { return !lost_error_.empty(); }

  private:
    SerialPort(std::string name, std::intptr_t handle) noexcept;
    void close_port() noexcept;

    std::string name_;
    std::intptr_t handle_ = -1;  // the file descriptor (Linux) or HANDLE (Windows); -1: none
    std::string lost_error_;
};

}  // namespace clatterbox
