// Text at the Win32 boundary: conversions through MultiByteToWideChar/WideCharToMultiByte, and
// command lines by the rules CommandLineToArgvW splits them with.
#include "platform/windows_text.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

namespace clatterbox {

std::wstring utf8_to_wide(std::string_view text) {
    if (text.empty()) {
        return {};
    }
    const int size = static_cast<int>(text.size());
    const int needed = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
    if (needed <= 0) {
        return {};
    }
    std::wstring wide(static_cast<std::size_t>(needed), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), size, wide.data(), needed);
    return wide;
}

std::string wide_to_utf8(std::wstring_view text) {
    if (text.empty()) {
        return {};
    }
    const int size = static_cast<int>(text.size());
    const int needed =
        ::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
    if (needed <= 0) {
        return {};
    }
    std::string narrow(static_cast<std::size_t>(needed), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, narrow.data(), needed, nullptr, nullptr);
    return narrow;
}

namespace {

// One argument by the rules of CommandLineToArgvW: inside quotes, 2n backslashes before a quote
// stand for n backslashes and end the quoting, 2n+1 for n and a literal quote; backslashes that do
// not precede a quote are literal.
void append_argument(std::wstring& line, std::wstring_view arg) {
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
        line.append(arg);
        return;
    }
    line.push_back(L'"');
    std::size_t backslashes = 0;
    for (const wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        if (c == L'"') {
            line.append(backslashes * 2 + 1, L'\\');
        } else {
            line.append(backslashes, L'\\');
        }
        backslashes = 0;
        line.push_back(c);
    }
    // Before the closing quote every backslash is doubled, or the quote would become literal.
    line.append(backslashes * 2, L'\\');
    line.push_back(L'"');
}

}  // namespace

std::wstring windows_command_line(std::wstring_view program,
                                  const std::vector<std::wstring>& args) {
    // The program name is parsed differently: from an opening quote to the next quote, with no
    // escapes at all, so it is quoted whole and never escaped.
    std::wstring line = L"\"";
    line.append(program);
    line.push_back(L'"');
    for (const std::wstring& arg : args) {
        line.push_back(L' ');
        append_argument(line, arg);
    }
    return line;
}

}  // namespace clatterbox
