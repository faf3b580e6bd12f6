// Where the settings live on Windows: the shell's roaming application-data folder, and the
// environment read as UTF-16.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <knownfolders.h>
#include <shlobj.h>

#include <string>

#include "platform/paths.h"

namespace clatterbox {

std::optional<std::filesystem::path> config_path_from_environment() {
    // The Win32 call, not getenv: the value is read as UTF-16, so any path the user can name works.
    // An unset variable and an empty one both return 0; only the last error tells them apart.
    const wchar_t* const name = L"CLATTERBOX_CONFIG";
    std::wstring value;
    for (;;) {
        ::SetLastError(ERROR_SUCCESS);
        const DWORD needed = ::GetEnvironmentVariableW(name, nullptr, 0);
        if (needed == 0) {
            if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) {
                return std::nullopt;
            }
            return std::filesystem::path();
        }
        value.assign(needed, L'\0');
        ::SetLastError(ERROR_SUCCESS);
        const DWORD got = ::GetEnvironmentVariableW(name, value.data(), needed);
        if (got == 0) {
            if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) {
                return std::nullopt;
            }
            return std::filesystem::path();
        }
        if (got < needed) {  // success: `got` excludes the terminating null
            value.resize(got);
            return std::filesystem::path(value);
        }
        // The value grew between the two calls: ask again.
    }
}

std::optional<std::filesystem::path> user_settings_folder() {
    PWSTR folder = nullptr;
    const HRESULT result = ::SHGetKnownFolderPath(FOLDERID_RoamingAppData, 0, nullptr, &folder);
    std::optional<std::filesystem::path> path;
    if (result == S_OK && folder != nullptr) {
        try {
            path = std::filesystem::path(folder) / L"clatterbox";
        } catch (...) {
            path.reset();
        }
    }
    // The shell allocates the buffer even on some failures: release it in every case.
    ::CoTaskMemFree(folder);
    return path;
}

}  // namespace clatterbox
