// The window's desktop services on Windows: MessageBoxW, the window's DPI. Texts cross the Win32
// boundary as UTF-16.
#include "window/platform.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <SDL.h>
#include <SDL_syswm.h>

#include "platform/windows_text.h"

namespace clatterbox {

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
