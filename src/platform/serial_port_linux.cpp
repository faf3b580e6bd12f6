// The serial port's modem lines on Linux: a tty opened for its lines alone, DTR and RTS through the
// TIOCMBIS and TIOCMBIC requests.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "platform/error_text.h"
#include "platform/serial_port.h"

namespace clatterbox {

namespace {

const char* const NOT_A_SERIAL_PORT = "not a serial port";

int line_bit(ModemLine line) {
    return line == ModemLine::dtr ? TIOCM_DTR : TIOCM_RTS;
}

// One modem-line request, again when a signal cuts it short; errno is kept for the caller.
bool change_lines(int fd, unsigned long request, int bits) {
    int result;
    do {
        result = ::ioctl(fd, request, &bits);
    } while (result != 0 && errno == EINTR);
    return result == 0;
}

// A tty without modem lines (a console, a pseudo-terminal) or no tty at all: the driver refuses
// the terminal requests with one of these.
bool is_not_a_port(int error) {
    return error == ENOTTY || error == EINVAL;
}

}  // namespace

std::optional<SerialPort> SerialPort::open(const std::string& name, std::string& error) {
    // Not the controlling terminal (a hang-up must not signal us) and no wait for a carrier.
    const int fd = ::open(name.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        error = errno_text(errno);
        return std::nullopt;
    }
    const auto fail = [&](int code) {
        error = is_not_a_port(code) ? NOT_A_SERIAL_PORT : errno_text(code);
        ::close(fd);
        return std::nullopt;
    };
    termios settings{};
    if (::tcgetattr(fd, &settings) != 0) {
        return fail(errno);
    }
    // HUPCL: the kernel drops both lines at the last close, also when the process dies without
    // running a destructor. CLOCAL: the port's own carrier line is of no concern.
    settings.c_cflag |= HUPCL | CLOCAL;
    if (::tcsetattr(fd, TCSANOW, &settings) != 0) {
        return fail(errno);
    }
    // Opening a tty raises both lines: drop them, together, before anything else can happen.
    if (!change_lines(fd, TIOCMBIC, TIOCM_DTR | TIOCM_RTS)) {
        return fail(errno);
    }
    return SerialPort(name, fd);
}

std::optional<std::string> SerialPort::set(ModemLine line, bool on) {
    if (lost()) {
        return lost_error_;
    }
    if (!change_lines(static_cast<int>(handle_), on ? TIOCMBIS : TIOCMBIC, line_bit(line))) {
        lost_error_ = errno_text(errno);
        return lost_error_;
    }
    return std::nullopt;
}

void SerialPort::close_port() noexcept {
    if (handle_ < 0) {
        return;
    }
    const int fd = static_cast<int>(handle_);
    handle_ = -1;
    // Dropped even on a lost port: should it answer after all, no line stays up.
    change_lines(fd, TIOCMBIC, TIOCM_DTR | TIOCM_RTS);
    ::close(fd);
}

}  // namespace clatterbox
