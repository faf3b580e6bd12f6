// The entry's operating-system services on Windows: GetModuleFileNameW, CreateProcessW of the
// program itself, MessageBoxW, the window's DPI. Texts cross the Win32 boundary as UTF-16.
#include "window/platform.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <SDL.h>
#include <SDL_syswm.h>

#include <algorithm>

#include "window/windows_text.h"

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
    // This process exits right after, so the handles it makes inheritable matter to no one else.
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

void show_error_box(const std::string& text) {
    const std::wstring wide = utf8_to_wide(text);
    // No owner window: the display that failed has none to offer. The result (always IDOK, or 0
    // when no box could be shown) changes nothing.
    ::MessageBoxW(nullptr, wide.c_str(), L"Clatterbox", MB_ICONERROR | MB_OK);
}

// SDL wakes its event loop with a window message there: a message for a window that is gone is
// refused without an error that ends anything.
StrayWakeupGuard::StrayWakeupGuard() = default;
StrayWakeupGuard::~StrayWakeupGuard() = default;

std::optional<float> system_scale(SDL_Window* window) {
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (!SDL_GetWindowWMInfo(window, &info) || info.subsystem != SDL_SYSWM_WINDOWS) {
        return std::nullopt;
    }
    // GetDpiForWindow (Windows 10 1607 on) gives the DPI of the monitor the window is on, as the
    // manifest's per-monitor awareness v2 asks; before it, the system's DPI.
    using GetDpiForWindowFn = UINT(WINAPI*)(HWND);
    static const auto get_dpi_for_window =
        reinterpret_cast<GetDpiForWindowFn>(reinterpret_cast<void*>(
            ::GetProcAddress(::GetModuleHandleW(L"user32.dll"), "GetDpiForWindow")));
    UINT dpi = 0;
    if (get_dpi_for_window != nullptr) {
        dpi = get_dpi_for_window(info.info.win.window);
    }
    if (dpi == 0) {
        if (HDC screen = ::GetDC(nullptr)) {
            dpi = static_cast<UINT>(::GetDeviceCaps(screen, LOGPIXELSX));
            ::ReleaseDC(nullptr, screen);
        }
    }
    if (dpi == 0) {
        return std::nullopt;
    }
    return static_cast<float>(dpi) / 96.0f;
}

}  // namespace clatterbox
