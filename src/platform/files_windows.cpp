// The settings file's operating-system services on Windows: the shell's roaming application-data
// folder, wide-character Win32 file calls, MoveFileExW for the one-step replace.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <knownfolders.h>
#include <shlobj.h>

#include "platform/files.h"

#include <algorithm>
#include <cstdint>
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
        const HANDLE handle = release();
        return ::CloseHandle(handle) != 0;
    }
    HANDLE release() {
        const HANDLE handle = handle_;
        handle_ = INVALID_HANDLE_VALUE;
        return handle;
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

FileReader::FileReader(const std::filesystem::path& path) {
    FileHandle file(::CreateFileW(path.c_str(), GENERIC_READ,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) {
        return;  // missing, a folder, or no access
    }
    // Only files on disk: a named pipe or a console would block or never end.
    if (::GetFileType(file.get()) != FILE_TYPE_DISK) {
        return;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(file.get(), &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return;
    }
    handle_ = reinterpret_cast<std::intptr_t>(file.release());
}

FileReader::~FileReader() {
    if (is_open()) {
        ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
    }
}

bool FileReader::is_open() const {
    return handle_ != -1;
}

std::optional<std::size_t> FileReader::read(char* buffer, std::size_t size) {
    if (!is_open()) {
        return std::nullopt;
    }
    DWORD got = 0;
    const DWORD want = static_cast<DWORD>(std::min(size, IO_CHUNK_BYTES));
    if (!::ReadFile(reinterpret_cast<HANDLE>(handle_), buffer, want, &got, nullptr)) {
        return std::nullopt;
    }
    return static_cast<std::size_t>(got);
}

namespace {

bool write_all(HANDLE file, std::string_view bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const DWORD want = static_cast<DWORD>(std::min(bytes.size() - done, IO_CHUNK_BYTES));
        DWORD wrote = 0;
        if (!::WriteFile(file, bytes.data() + done, want, &wrote, nullptr) || wrote == 0) {
            return false;
        }
        done += wrote;
    }
    return true;
}

// Over the old contents from the start, then cut to length: what an editor's plain save does.
bool write_in_place(const std::filesystem::path& target, std::string_view bytes) {
    FileHandle file(::CreateFileW(target.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid() || ::GetFileType(file.get()) != FILE_TYPE_DISK) {
        return false;
    }
    return write_all(file.get(), bytes) && ::SetEndOfFile(file.get()) &&
           ::FlushFileBuffers(file.get()) && file.close();
}

enum class Replace { done, no_new_file, failed };

// Writes `bytes` to the new file `temp` beside `target` and moves it over `target`; the new file
// is removed whenever this fails after creating it.
Replace replace_with_new_file(const std::filesystem::path& target,
                              const std::filesystem::path& temp, std::string_view bytes) {
    FileHandle file(::CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) {
        return Replace::no_new_file;
    }
    const bool complete =
        write_all(file.get(), bytes) && ::FlushFileBuffers(file.get()) && file.close();
    // WRITE_THROUGH: the call returns only once the move is on disk.
    if (complete && ::MoveFileExW(temp.c_str(), target.c_str(),
                                  MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0) {
        return Replace::done;
    }
    if (file.valid()) {
        file.close();  // a file still open cannot be deleted
    }
    ::DeleteFileW(temp.c_str());
    return Replace::failed;
}

}  // namespace

bool write_file_safely(const std::filesystem::path& target, const std::filesystem::path& temp,
                       std::string_view bytes) {
    const DWORD attributes = ::GetFileAttributesW(target.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        // Missing: a new file, complete before it appears. A folder that refuses new files
        // refuses the file itself too, so there is nothing to fall back to.
        const DWORD error = ::GetLastError();
        return (error == ERROR_FILE_NOT_FOUND) &&
               replace_with_new_file(target, temp, bytes) == Replace::done;
    }
    // A read-only file stays as it is; a folder is never replaced.
    if ((attributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
        return false;
    }
    bool keep_file = false;
    {
        // Opening it for writing tells whether writing in place would be allowed at all, and
        // shows what it is: devices and pipes ("NUL", "\\.\pipe\...") are never written.
        FileHandle file(::CreateFileW(target.c_str(), GENERIC_WRITE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!file.valid() || ::GetFileType(file.get()) != FILE_TYPE_DISK) {
            return false;
        }
        BY_HANDLE_FILE_INFORMATION info{};
        if (!::GetFileInformationByHandle(file.get(), &info) ||
            (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
            return false;
        }
        // A replacement would leave other hard links on the old text.
        keep_file = info.nNumberOfLinks > 1;
    }  // closed: MoveFileExW cannot replace a file that is still open here
    if (!keep_file) {
        const Replace replaced = replace_with_new_file(target, temp, bytes);
        if (replaced != Replace::no_new_file) {
            return replaced == Replace::done;
        }
        // A folder that takes no new files while the file itself is writable: in place is the
        // only way to save.
    }
    return write_in_place(target, bytes);
}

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

}  // namespace clatterbox
