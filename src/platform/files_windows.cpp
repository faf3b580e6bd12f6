// Files on Windows: wide-character Win32 file calls, a named new file beside the old one,
// FlushFileBuffers, and MoveFileExW for the one-step replace.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "platform/error_text.h"
#include "platform/files.h"
#include "platform/files_native.h"

namespace clatterbox {

namespace {

// ReadFile and WriteFile take 32-bit counts; larger transfers go in pieces of this size.
constexpr std::size_t IO_CHUNK_BYTES = 1u << 20;

constexpr DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

HANDLE win32(std::intptr_t handle) {
    return reinterpret_cast<HANDLE>(handle);
}

std::intptr_t stored(HANDLE handle) {
    return reinterpret_cast<std::intptr_t>(handle);
}

std::string last_error() {
    return system_error_text(::GetLastError());
}

}  // namespace

FileReader::FileReader(const std::filesystem::path& path) {
    native_files::OpenFile file(
        stored(::CreateFileW(path.c_str(), GENERIC_READ, SHARE_ALL, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr)));
    if (!file.is_open()) {
        return;  // missing, a folder, or no access
    }
    // Only files on disk: a named pipe or a console would block or never end.
    if (::GetFileType(win32(file.get())) != FILE_TYPE_DISK) {
        return;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(win32(file.get()), &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return;
    }
    handle_ = file.release();
}

FileReader::~FileReader() {
    if (is_open()) {
        ::CloseHandle(win32(handle_));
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
    if (!::ReadFile(win32(handle_), buffer, want, &got, nullptr)) {
        return std::nullopt;
    }
    return static_cast<std::size_t>(got);
}

namespace native_files {

namespace {

namespace fs = std::filesystem;

// Where an open file really is, without the \\?\ prefix GetFinalPathNameByHandleW puts in front
// (which would turn off the usual path rules for the names made from it); none when the system
// will not say.
std::optional<fs::path> final_path(HANDLE file) {
    std::wstring buffer(MAX_PATH, L'\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        const DWORD length = ::GetFinalPathNameByHandleW(
            file, buffer.data(), static_cast<DWORD>(buffer.size()), FILE_NAME_NORMALIZED);
        if (length == 0) {
            return std::nullopt;
        }
        if (length < buffer.size()) {
            buffer.resize(length);
            const std::wstring_view unc = L"\\\\?\\UNC\\";
            const std::wstring_view local = L"\\\\?\\";
            if (buffer.starts_with(unc)) {
                return fs::path(L"\\\\" + buffer.substr(unc.size()));
            }
            if (buffer.starts_with(local)) {
                return fs::path(buffer.substr(local.size()));
            }
            return fs::path(buffer);
        }
        buffer.resize(length);  // `length` counts the terminating null here
    }
    return std::nullopt;
}

}  // namespace

std::string close_handle(Handle handle) {
    return ::CloseHandle(win32(handle)) ? std::string() : last_error();
}

std::string write_all(Handle handle, const char* data, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        const DWORD want = static_cast<DWORD>(std::min(size - done, IO_CHUNK_BYTES));
        DWORD wrote = 0;
        if (!::WriteFile(win32(handle), data + done, want, &wrote, nullptr)) {
            return last_error();
        }
        if (wrote == 0) {
            return system_error_text(ERROR_WRITE_FAULT);
        }
        done += wrote;
    }
    return {};
}

Target find_target(const fs::path& path) {
    // Opening follows reparse points (symbolic links, junctions) as any program's open does.
    // FILE_FLAG_BACKUP_SEMANTICS lets a folder open too, so that it is recognised as one.
    OpenFile probe(stored(::CreateFileW(path.c_str(), 0, SHARE_ALL, nullptr, OPEN_EXISTING,
                                        FILE_FLAG_BACKUP_SEMANTICS, nullptr)));
    if (!probe.is_open()) {
        const DWORD error = ::GetLastError();
        if ((error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) &&
            ::GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) {
            return {Found::nothing, path, true, {}};
        }
        // A link whose target is missing (the link itself is there), a loop of links, no access.
        return {Found::nothing, {}, true, system_error_text(error)};
    }
    const HANDLE file = win32(probe.get());
    if (::GetFileType(file) != FILE_TYPE_DISK) {
        return {Found::other, path, true, {}};  // "NUL", a console, a pipe
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(file, &info)) {
        return {Found::nothing, {}, true, last_error()};
    }
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return {Found::other, path, true, {}};
    }
    // A link: the file it leads to is the one replaced (MoveFileExW onto the link would replace
    // the link itself). Where the system cannot say where that is, the file is written in place.
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        if (auto real = final_path(file)) {
            return {Found::regular_file, *real, true, {}};
        }
        return {Found::regular_file, path, false, {}};
    }
    return {Found::regular_file, path, true, {}};
}

ExistingFile open_existing(const fs::path& file) {
    ExistingFile existing;
    const DWORD attributes = ::GetFileAttributesW(file.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        existing.error = last_error();
        return existing;
    }
    if ((attributes & FILE_ATTRIBUTE_READONLY) != 0) {
        existing.error = "The file is read-only";
        return existing;
    }
    OpenFile opened(stored(::CreateFileW(file.c_str(), GENERIC_WRITE, SHARE_ALL, nullptr,
                                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)));
    if (!opened.is_open()) {
        existing.error = last_error();
        return existing;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (::GetFileType(win32(opened.get())) != FILE_TYPE_DISK ||
        !::GetFileInformationByHandle(win32(opened.get()), &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        existing.error = "Not a regular file";
        return existing;
    }
    existing.file = std::move(opened);
    // A replacement would leave other hard links on the old contents.
    existing.keep_in_place = info.nNumberOfLinks > 1;
    return existing;
}

ExistingFile open_non_regular(const fs::path& path) {
    ExistingFile opened;
    opened.file = OpenFile(
        stored(::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                             nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)));
    if (!opened.file.is_open()) {
        opened.error = last_error();
    }
    return opened;
}

NewFile create_beside(const fs::path& file, const fs::path& temp, const ExistingFile* old) {
    // Windows has no unnamed files: the new file has its temporary name from the start. The
    // attributes of the old file are not carried over (it was checked not to be read-only).
    (void)file;
    (void)old;
    NewFile fresh;
    fresh.temp = temp;
    fresh.file = OpenFile(stored(::CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                               FILE_ATTRIBUTE_NORMAL, nullptr)));
    if (!fresh.file.is_open()) {
        fresh.error = last_error();
        return fresh;
    }
    fresh.named = true;
    return fresh;
}

std::string commit(NewFile& fresh, const fs::path& file) {
    if (!::FlushFileBuffers(win32(fresh.file.get()))) {
        return last_error();
    }
    if (std::string error = fresh.file.close(); !error.empty()) {
        return error;
    }
    // WRITE_THROUGH: the call returns only once the move is on disk.
    if (!::MoveFileExW(fresh.temp.c_str(), file.c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        return last_error();
    }
    fresh.named = false;  // the name is the file's now
    return {};
}

std::string finish_in_place(OpenFile& file, std::uint64_t length, bool complete) {
    const HANDLE handle = win32(file.get());
    LARGE_INTEGER end{};
    end.QuadPart = static_cast<LONGLONG>(length);
    std::string error;
    if (!::SetFilePointerEx(handle, end, nullptr, FILE_BEGIN) || !::SetEndOfFile(handle) ||
        (complete && !::FlushFileBuffers(handle))) {
        error = last_error();
    }
    std::string closed = file.close();
    return error.empty() ? closed : error;
}

}  // namespace native_files

}  // namespace clatterbox
