// The system's own words for an error code, for messages that name the reason of a failure.
// One implementation per system (error_text.cpp for errno everywhere, error_text_windows.cpp for
// Win32 codes).
#pragma once

#include <string>

namespace clatterbox {

// The C library's text for an errno value ("No such file or directory"); "error N" when it has
// none. Safe to call from several threads at once.
std::string errno_text(int error);

#ifdef _WIN32
// FormatMessageW's text for a Win32 error code or an HRESULT, in UTF-8, without the trailing line
// break; "error 0x..." when the system has no text for it.
std::string system_error_text(unsigned long code);
#endif

}  // namespace clatterbox
