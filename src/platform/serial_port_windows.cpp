// The serial port's modem lines on Windows: a COM port opened for its lines alone, DTR and RTS
// through EscapeCommFunction.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include "platform/error_text.h"
#include "platform/serial_port.h"
#include "platform/windows_text.h"

namespace clatterbox {

namespace {

const char* const NOT_A_SERIAL_PORT = "not a serial port";

HANDLE handle_of(std::intptr_t handle) {
    return reinterpret_cast<HANDLE>(handle);
}

DWORD escape_for(ModemLine line, bool on) {
    if (line == ModemLine::dtr) {
        return on ? SETDTR : CLRDTR;
    }
    return on ? SETRTS : CLRRTS;
}

// COM10 and above are reached only through the device namespace; COM1 to COM9 work there too.
std::wstring device_path(const std::string& name) {
    const std::wstring wide = utf8_to_wide(name);
    if (wide.rfind(L"\\\\.\\", 0) == 0) {
        return wide;
    }
    return L"\\\\.\\" + wide;
}

}  // namespace

std::optional<SerialPort> SerialPort::open(const std::string& name, std::string& error) {
    const HANDLE port = ::CreateFileW(device_path(name).c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                                      nullptr, OPEN_EXISTING, 0, nullptr);
    if (port == INVALID_HANDLE_VALUE) {
        error = system_error_text(::GetLastError());
        return std::nullopt;
    }
    const auto fail = [&] {
        error = system_error_text(::GetLastError());
        ::CloseHandle(port);
        return std::nullopt;
    };
    DCB control{};
    control.DCBlength = sizeof control;
    if (!::GetCommState(port, &control)) {
        // A file or a device that opens but has no serial settings.
        const DWORD code = ::GetLastError();
        if (code == ERROR_INVALID_HANDLE || code == ERROR_INVALID_FUNCTION ||
            code == ERROR_NOT_SUPPORTED) {
            error = NOT_A_SERIAL_PORT;
            ::CloseHandle(port);
            return std::nullopt;
        }
        ::SetLastError(code);
        return fail();
    }
    // Neither line is raised by Windows itself (on open, or as handshake): only set() moves them.
    // These settings also drop both lines now; the clears below make sure of it on a driver that
    // leaves a line as it was.
    control.fDtrControl = DTR_CONTROL_DISABLE;
    control.fRtsControl = RTS_CONTROL_DISABLE;
    control.fOutxCtsFlow = FALSE;
    control.fOutxDsrFlow = FALSE;
    control.fDsrSensitivity = FALSE;
    if (!::SetCommState(port, &control)) {
        return fail();
    }
    if (!::EscapeCommFunction(port, CLRDTR) || !::EscapeCommFunction(port, CLRRTS)) {
        return fail();
    }
    return SerialPort(name, reinterpret_cast<std::intptr_t>(port));
}

std::optional<std::string> SerialPort::set(ModemLine line, bool on) {
    if (lost()) {
        return lost_error_;
    }
    if (!::EscapeCommFunction(handle_of(handle_), escape_for(line, on))) {
        lost_error_ = system_error_text(::GetLastError());
        return lost_error_;
    }
    return std::nullopt;
}

void SerialPort::close_port() noexcept {
    if (handle_ == -1) {
        return;
    }
    const HANDLE port = handle_of(handle_);
    handle_ = -1;
    // Dropped even on a lost port: should it answer after all, no line stays up.
    ::EscapeCommFunction(port, CLRDTR);
    ::EscapeCommFunction(port, CLRRTS);
    ::CloseHandle(port);
}

}  // namespace clatterbox
