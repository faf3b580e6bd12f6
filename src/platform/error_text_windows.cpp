// The system's words for a Win32 error code or an HRESULT: FormatMessageW, in UTF-8.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstdio>

#include "platform/error_text.h"
#include "platform/windows_text.h"

namespace clatterbox {

// Fetches the system's wide text for a code, trims the line break and blanks at its end and
// converts it to UTF-8.
std::string system_error_text(unsigned long code) {
    wchar_t* buffer = nullptr;
    // The system allocates the text and stores its address in `buffer`, so LocalFree must release
    // it.
    const DWORD length = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::wstring text;
    if (length > 0 && buffer != nullptr) {
        text.assign(buffer, length);
    }
    ::LocalFree(buffer);
    while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ')) {
        text.pop_back();
    }
    // Code 5 without a text gives "error 0x00000005"; system_reason in udp_socket_windows.cpp
    // relies on that prefix.
    if (text.empty()) {
        char fallback[32];
        std::snprintf(fallback, sizeof fallback, "error 0x%08lX", code);
        return fallback;
    }
    return wide_to_utf8(text);
}

}  // namespace clatterbox
