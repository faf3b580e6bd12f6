// Text at the Win32 boundary on Windows: UTF-8 <-> UTF-16 and the system's own description of an
// error code, shared by the entry's platform calls and the Direct3D display path.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace clatterbox {

// Invalid UTF-8 becomes U+FFFD rather than failing: these texts are only ever shown.
std::wstring utf8_to_wide(std::string_view text);
std::string wide_to_utf8(std::wstring_view text);

// FormatMessageW's text for a Win32 error code or an HRESULT, in UTF-8, without the trailing line
// break; "error 0x..." when the system has no text for it.
std::string system_error_text(unsigned long code);

// The command line for CreateProcessW that the C runtime and CommandLineToArgvW split back into
// exactly `program` followed by `args`: the program always in double quotes (a Windows path cannot
// hold one), each argument quoted and its backslashes escaped only where the parsing rules need it.
std::wstring windows_command_line(std::wstring_view program, const std::vector<std::wstring>& args);

}  // namespace clatterbox
