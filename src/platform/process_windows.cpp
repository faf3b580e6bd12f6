// Processes on Windows: GetCurrentProcessId, OpenProcess, GetModuleFileNameW, and CreateProcessW
// with a command line that passes the arguments on unchanged.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>

#include "platform/error_text.h"
#include "platform/process.h"
#include "platform/windows_text.h"

namespace clatterbox {

namespace {

// Windows paths are at most 32767 UTF-16 units long, even with the \\?\ prefix.
constexpr DWORD MAX_WIDE_PATH = 32768;

// The handle as the child's standard handle: an invalid or absent one stays absent, a valid one is
// made inheritable (CreateProcessW passes only inheritable handles on).
HANDLE inheritable_standard_handle(DWORD which) {
    HANDLE handle = ::GetStdHandle(which);
    if (handle == INVALID_HANDLE_VALUE || handle == nullptr) {
        return nullptr;
    }
    if (!::SetHandleInformation(handle, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) {
        return nullptr;
    }
    return handle;
}

}  // namespace

unsigned long current_process_id() {
    return static_cast<unsigned long>(::GetCurrentProcessId());
}

bool process_is_running(unsigned long pid) {
    const HANDLE process =
        ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
    if (process == nullptr) {
        // No such process; any other refusal (access denied) means it exists.
        return ::GetLastError() != ERROR_INVALID_PARAMETER;
    }
    DWORD code = 0;
    const bool running = !::GetExitCodeProcess(process, &code) || code == STILL_ACTIVE;
    ::CloseHandle(process);
    return running;
}

std::optional<std::filesystem::path> own_executable_path(std::string& error) {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD size = static_cast<DWORD>(buffer.size());
        const DWORD length = ::GetModuleFileNameW(nullptr, buffer.data(), size);
        if (length == 0) {
            error = system_error_text(::GetLastError());
            return std::nullopt;
        }
        // A result that fills the buffer may have been cut short: try again with more room.
        if (length < size) {
            buffer.resize(length);
            return std::filesystem::path(buffer);
        }
        if (size >= MAX_WIDE_PATH) {
            error = system_error_text(ERROR_INSUFFICIENT_BUFFER);
            return std::nullopt;
        }
        buffer.resize(std::min<DWORD>(size * 2, MAX_WIDE_PATH));
    }
}

std::optional<std::string> start_process(const std::filesystem::path& executable,
                                         const std::vector<std::string>& args) {
    std::vector<std::wstring> wide_args;
    wide_args.reserve(args.size());
    for (const std::string& arg : args) {
        wide_args.push_back(utf8_to_wide(arg));
    }
    // CreateProcessW may write into the command line buffer, so it must be a mutable copy.
    std::wstring command_line = windows_command_line(executable.native(), wide_args);

    // The standard handles are passed on explicitly: a GUI program that was given a console or a
    // redirected stderr hands the same one to its copy, whose "Error: ..." line then lands there.
    // The caller exits right after, so the handles made inheritable here matter to no one else.
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = inheritable_standard_handle(STD_INPUT_HANDLE);
    startup.hStdOutput = inheritable_standard_handle(STD_OUTPUT_HANDLE);
    startup.hStdError = inheritable_standard_handle(STD_ERROR_HANDLE);

    PROCESS_INFORMATION process{};
    // The application name is the full path, so no search path is consulted; environment and
    // working folder are inherited (null arguments).
    if (!::CreateProcessW(executable.c_str(), command_line.data(), nullptr, nullptr, TRUE, 0,
                          nullptr, nullptr, &startup, &process)) {
        return system_error_text(::GetLastError());
    }
    // Not waited for: the copy carries on alone once its handles are released here.
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
    return std::nullopt;
}

}  // namespace clatterbox
