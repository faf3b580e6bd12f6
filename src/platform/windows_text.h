// Text at the Win32 boundary on Windows: UTF-8 <-> UTF-16, and the command line that passes
// arguments to a new process unchanged. Used by the process calls, the window's platform file and
// the Direct3D display path.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace clatterbox {

// Invalid UTF-8 becomes U+FFFD rather than failing: these texts are only ever shown or passed on.
std::wstring utf8_to_wide(std::string_view text);
std::string wide_to_utf8(std::wstring_view text);

// The command line for CreateProcessW that the C runtime and CommandLineToArgvW split back into
// exactly `program` followed by `args`: the program always in double quotes (a Windows path cannot
// hold one), each argument quoted and its backslashes escaped only where the parsing rules need it.
std::wstring windows_command_line(std::wstring_view program, const std::vector<std::wstring>& args);

}  // namespace clatterbox
