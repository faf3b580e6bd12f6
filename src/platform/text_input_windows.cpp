// Standard input on Windows: ReadFile on a pipe or file as data comes, and a console read as UTF-16
// with ENABLE_LINE_INPUT off for keys as typed, its mode given back on every way out.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <array>
#include <atomic>
#include <mutex>
#include <string_view>

#include "platform/error_text.h"
#include "platform/text_input.h"
#include "platform/windows_text.h"

namespace clatterbox {

namespace {

constexpr DWORD READ_SIZE = 65536;
constexpr DWORD CONSOLE_READ_UNITS = 4096;
// A console's end-of-file key: Ctrl+Z, as the C runtime reads it.
constexpr wchar_t CONSOLE_END_KEY = L'\x1A';

// The one switched console, for the control handler and the crash filter: the handle and mode are
// written before `switched` is set.
HANDLE switched_console = nullptr;
DWORD saved_mode = 0;
std::atomic<bool> switched{false};
LPTOP_LEVEL_EXCEPTION_FILTER old_filter = nullptr;

void restore_mode() noexcept {
    if (switched.exchange(false)) {
        ::SetConsoleMode(switched_console, saved_mode);
    }
}

// A crash: the console's mode back, then whatever was to happen to the exception.
LONG WINAPI on_unhandled_exception(EXCEPTION_POINTERS* info) {
    restore_mode();
    return old_filter != nullptr ? old_filter(info) : EXCEPTION_CONTINUE_SEARCH;
}

class HandleInput final : public TextInput {
  public:
    HandleInput(HANDLE handle, TerminalKeys keys) : handle_(handle) {
        DWORD mode = 0;
        console_ = ::GetConsoleMode(handle, &mode) != 0;
        if (!console_ || keys != TerminalKeys::as_typed || switched.load()) {
            return;
        }
        // Echo works only with line input: the reads echo what is typed themselves. Ctrl+C stays
        // a control event (ENABLE_PROCESSED_INPUT).
        echo_ =
            ::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE,
                          FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
        switched_console = handle;
        saved_mode = mode;
        switched.store(true);
        if (!::SetConsoleMode(handle,
                              mode & ~static_cast<DWORD>(ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT))) {
            switched.store(false);
            return;
        }
        old_filter = ::SetUnhandledExceptionFilter(on_unhandled_exception);
        owns_switch_ = true;
    }
    ~HandleInput() override {
        restore_terminal();
        if (echo_ != INVALID_HANDLE_VALUE) {
            ::CloseHandle(echo_);
        }
    }

    InputRead read() override { return console_ ? read_console() : read_file(); }

    void restore_terminal() noexcept override {
        const std::lock_guard lock(restore_mutex_);
        if (!owns_switch_) {
            return;
        }
        owns_switch_ = false;
        restore_mode();
        ::SetUnhandledExceptionFilter(old_filter);
    }

    bool keys_as_typed() const noexcept override { return owns_switch_; }

  private:
    InputRead read_file() {
        InputRead result;
        if (handle_ == nullptr || handle_ == INVALID_HANDLE_VALUE) {
            result.ended = true;  // started without standard input: an empty one
            return result;
        }
        std::array<char, READ_SIZE> buffer;
        DWORD got = 0;
        if (!::ReadFile(handle_, buffer.data(), READ_SIZE, &got, nullptr)) {
            const DWORD error = ::GetLastError();
            result.ended = true;
            // The writing end of a pipe closed: the end of the input, not a failure.
            if (error != ERROR_BROKEN_PIPE && error != ERROR_HANDLE_EOF) {
                result.error = system_error_text(error);
            }
            return result;
        }
        result.bytes.assign(buffer.data(), got);
        result.ended = got == 0;
        return result;
    }

    InputRead read_console() {
        InputRead result;
        std::array<wchar_t, CONSOLE_READ_UNITS> buffer;
        DWORD got = 0;
        if (!::ReadConsoleW(handle_, buffer.data(), CONSOLE_READ_UNITS, &got, nullptr)) {
            result.ended = true;
            result.error = system_error_text(::GetLastError());
            return result;
        }
        std::wstring text = held_;
        held_.clear();
        text.append(buffer.data(), got);
        if (const auto end = text.find(CONSOLE_END_KEY); end != std::wstring::npos) {
            text.resize(end);
            result.ended = true;
        } else if (got == 0) {
            result.ended = true;
        } else if (!text.empty() && text.back() >= 0xD800 && text.back() <= 0xDBFF) {
            // The first half of a surrogate pair: its second half comes with the next read.
            held_.assign(1, text.back());
            text.pop_back();
        }
        if (owns_switch_) {
            echo(text);
        }
        // Enter gives a carriage return alone (with line input, CR LF): one line break either way.
        std::wstring lines;
        lines.reserve(text.size());
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (text[i] == L'\r') {
                lines.push_back(L'\n');
                if (i + 1 < text.size() && text[i + 1] == L'\n') {
                    ++i;
                }
            } else {
                lines.push_back(text[i]);
            }
        }
        result.bytes = wide_to_utf8(lines);
        return result;
    }

    // What the console would have echoed with line input: the text, Enter as a new line.
    void echo(std::wstring_view text) {
        if (echo_ == INVALID_HANDLE_VALUE) {
            return;
        }
        std::wstring shown;
        for (const wchar_t ch : text) {
            if (ch == L'\r') {
                shown += L"\r\n";
            } else if (ch >= L' ' || ch == L'\t') {
                shown.push_back(ch);
            }
        }
        DWORD written = 0;
        ::WriteConsoleW(echo_, shown.data(), static_cast<DWORD>(shown.size()), &written, nullptr);
    }

    HANDLE handle_;
    HANDLE echo_ = INVALID_HANDLE_VALUE;
    bool console_ = false;
    std::mutex restore_mutex_;
    std::atomic<bool> owns_switch_ = false;
    std::wstring held_;
};

}  // namespace

std::unique_ptr<TextInput> open_standard_input(TerminalKeys keys) {
    return std::make_unique<HandleInput>(::GetStdHandle(STD_INPUT_HANDLE), keys);
}

void restore_terminal_at_once() noexcept {
    restore_mode();
}

}  // namespace clatterbox
