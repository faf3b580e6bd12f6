// The settings file's operating-system services on Windows: the shell's roaming application-data
// folder, wide-character Win32 file calls, MoveFileExW for the one-step replace.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <knownfolders.h>
#include <shlobj.h>

#include "app/platform_paths.h"

#include <algorithm>
#include <string>

namespace clatterbox {

namespace {

// Closes the handle when the scope ends, whatever path leaves it.
class FileHandle {
  public:
    explicit FileHandle(HANDLE handle) : handle_(handle) {}
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    ~FileHandle() {
        if (valid()) {
            ::CloseHandle(handle_);
        }
    }
    bool valid() const { return handle_ != INVALID_HANDLE_VALUE && handle_ != nullptr; }
    HANDLE get() const { return handle_; }
    bool close() {
        const HANDLE handle = handle_;
        handle_ = INVALID_HANDLE_VALUE;
        return ::CloseHandle(handle) != 0;
    }

  private:
    HANDLE handle_;
};

// ReadFile and WriteFile take 32-bit counts; larger transfers go in pieces of this size.
constexpr std::size_t IO_CHUNK_BYTES = 1u << 20;

}  // namespace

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

std::optional<std::string> read_small_file(const std::filesystem::path& path,
                                           std::size_t max_bytes) {
    FileHandle file(::CreateFileW(path.c_str(), GENERIC_READ,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) {
        return std::nullopt;  // missing, a folder, or no access
    }
    // Only files on disk: a named pipe or a console would block or never end.
    if (::GetFileType(file.get()) != FILE_TYPE_DISK) {
        return std::nullopt;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(file.get(), &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return std::nullopt;
    }
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(file.get(), &size) || size.QuadPart < 0 ||
        static_cast<unsigned long long>(size.QuadPart) > max_bytes) {
        return std::nullopt;
    }
    // Read to the end, but never more than one byte past the limit (the file may grow meanwhile).
    std::string text;
    text.resize(max_bytes + 1);
    std::size_t used = 0;
    while (used < text.size()) {
        const DWORD want = static_cast<DWORD>(std::min(text.size() - used, IO_CHUNK_BYTES));
        DWORD got = 0;
        if (!::ReadFile(file.get(), text.data() + used, want, &got, nullptr)) {
            return std::nullopt;
        }
        if (got == 0) {
            break;
        }
        used += got;
    }
    if (used > max_bytes) {
        return std::nullopt;
    }
    text.resize(used);
    return text;
}

bool write_new_file(const std::filesystem::path& path, std::string_view bytes) {
    FileHandle file(::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) {
        return false;
    }
    std::size_t done = 0;
    while (done < bytes.size()) {
        const DWORD want = static_cast<DWORD>(std::min(bytes.size() - done, IO_CHUNK_BYTES));
        DWORD wrote = 0;
        if (!::WriteFile(file.get(), bytes.data() + done, want, &wrote, nullptr) || wrote == 0) {
            return false;
        }
        done += wrote;
    }
    if (!::FlushFileBuffers(file.get())) {
        return false;
    }
    return file.close();
}

bool replace_file_atomically(const std::filesystem::path& tmp,
                             const std::filesystem::path& target) {
    // WRITE_THROUGH: the call returns only once the move is on disk.
    return ::MoveFileExW(tmp.c_str(), target.c_str(),
                         MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

unsigned long current_process_id() {
    return static_cast<unsigned long>(::GetCurrentProcessId());
}

}  // namespace clatterbox
