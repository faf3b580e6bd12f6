// The one file-writing policy (see files.h): which way a file is written, the stream the content
// goes through, and the temporary names of new files, over the system calls of files_native.h.
#include "platform/files.h"

#include <atomic>
#include <limits>
#include <ostream>
#include <streambuf>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/files_native.h"
#include "platform/process.h"

namespace clatterbox {

namespace {

namespace fs = std::filesystem;
using native_files::ExistingFile;
using native_files::Found;
using native_files::Handle;
using native_files::NewFile;
using native_files::OpenFile;

// Our own words where the system has none, in its style.
constexpr std::string_view NOT_A_REGULAR_FILE = "Not a regular file";

// The content's bytes on their way to a file, in pieces of BUFFER_BYTES. Remembers the first
// failed write; nothing is written after it.
class OutputBuffer final : public std::streambuf {
  public:
    explicit OutputBuffer(Handle handle) : handle_(handle), buffer_(BUFFER_BYTES) {
        setp(buffer_.data(), buffer_.data() + buffer_.size());
    }

    // Hands what is buffered to the file; false once a write has failed.
    bool drain() {
        if (!error_.empty()) {
            return false;
        }
        const auto size = static_cast<std::size_t>(pptr() - pbase());
        setp(buffer_.data(), buffer_.data() + buffer_.size());
        if (size == 0) {
            return true;
        }
        error_ = native_files::write_all(handle_, buffer_.data(), size);
        if (!error_.empty()) {
            return false;
        }
        written_ += size;
        return true;
    }
    // Bytes handed to the file so far.
    std::uint64_t written() const { return written_; }
    const std::string& error() const { return error_; }

  protected:
    int_type overflow(int_type c) override {
        if (!drain()) {
            return traits_type::eof();
        }
        if (!traits_type::eq_int_type(c, traits_type::eof())) {
            *pptr() = traits_type::to_char_type(c);
            pbump(1);
        }
        return traits_type::not_eof(c);
    }
    int sync() override { return drain() ? 0 : -1; }

  private:
    static constexpr std::size_t BUFFER_BYTES = 64u << 10;

    Handle handle_;
    std::vector<char> buffer_;
    std::uint64_t written_ = 0;
    std::string error_;
};

struct Streamed {
    bool complete = false;  // the content ran to its end
    std::uint64_t written = 0;
    std::string error;  // a write failed
};

// Runs `content` into the open file.
Streamed stream(Handle handle, const FileContent& content) {
    OutputBuffer buffer(handle);
    std::ostream out(&buffer);
    Streamed streamed;
    streamed.complete = content(out) && buffer.drain();
    streamed.written = buffer.written();
    streamed.error = buffer.error();
    return streamed;
}

FileWriteResult failed(std::string error) {
    return {FileWriteOutcome::failed, std::move(error)};
}

// The outcome of a streamed write; `finish_error` is what closing it said.
FileWriteResult outcome(const Streamed& streamed, const std::string& finish_error) {
    if (!streamed.error.empty()) {
        return failed(streamed.error);
    }
    if (!streamed.complete) {
        return {FileWriteOutcome::abandoned, {}};
    }
    if (!finish_error.empty()) {
        return failed(finish_error);
    }
    return {FileWriteOutcome::written, {}};
}

// A decimal number of at least one digit, in a name of the platform's own character type.
template <typename Char>
std::optional<unsigned long> decimal(std::basic_string_view<Char> text) {
    if (text.empty() || text.size() > 19) {
        return std::nullopt;
    }
    unsigned long long value = 0;
    for (const Char c : text) {
        if (c < Char('0') || c > Char('9')) {
            return std::nullopt;
        }
        value = value * 10 + static_cast<unsigned long long>(c - Char('0'));
    }
    if (value > std::numeric_limits<unsigned long>::max()) {
        return std::nullopt;
    }
    return static_cast<unsigned long>(value);
}

// "<file>.tmp-<pid>-<n>": unique between processes by the id, within one by the count.
fs::path temporary_name(const fs::path& file) {
    static std::atomic<unsigned long> count{0};
    fs::path temp = file;
    temp += ".tmp-" + std::to_string(current_process_id()) + "-" + std::to_string(count++);
    return temp;
}

// The temporary files of writes to `file` that a process ended before completing (left where the
// system gives no unnamed files), removed so that they do not pile up. A temporary of a running
// process is left to it, and so is one of this process's own while a write of it may be in
// progress. Names are compared in the platform's own characters: a folder holding names that do
// not convert must not stop the write. Only tidying: every failure here is ignored.
void remove_stale_temporaries(const fs::path& file) noexcept {
    try {
        using Name = fs::path::string_type;
        using NameView = std::basic_string_view<Name::value_type>;
        fs::path prefix_path = file.filename();
        prefix_path += ".tmp-";
        const Name& prefix = prefix_path.native();
        const fs::path folder = file.has_parent_path() ? file.parent_path() : fs::path(".");
        std::error_code error;
        for (fs::directory_iterator it(folder, error), end; !error && it != end;
             it.increment(error)) {
            const Name name = it->path().filename().native();
            if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) {
                continue;
            }
            // "<pid>-<n>", both decimal
            const NameView rest = NameView(name).substr(prefix.size());
            const auto dash = rest.find(Name::value_type('-'));
            if (dash == NameView::npos) {
                continue;
            }
            const auto pid = decimal(rest.substr(0, dash));
            if (!pid || !decimal(rest.substr(dash + 1))) {
                continue;
            }
            std::error_code ignored;
            if (!fs::is_regular_file(it->symlink_status(ignored))) {
                continue;
            }
            // This process's own: from an earlier process with the same id (ids are reused), or
            // from a write of its own that failed to remove it. Two writes of one file at once
            // are not made here (the settings are saved from one thread), so none is in progress.
            if (*pid == current_process_id() || !process_is_running(*pid)) {
                fs::remove(it->path(), ignored);
            }
        }
    } catch (...) {
        // Out of memory: the tidying waits for the next write.
    }
}

// Writes `content` to the new file, which then takes the name `file`.
FileWriteResult write_new_file(const fs::path& file, const FileContent& content, NewFile fresh) {
    const Streamed streamed = stream(fresh.file.get(), content);
    if (!streamed.error.empty() || !streamed.complete) {
        return outcome(streamed, {});  // the new file goes with `fresh`; the old one stays
    }
    return outcome(streamed, native_files::commit(fresh, file));
}

// Writes `content` over the open file from its start, then cuts it to the new length.
FileWriteResult write_in_place(OpenFile& file, const FileContent& content) {
    const Streamed streamed = stream(file.get(), content);
    const bool complete = streamed.complete && streamed.error.empty();
    return outcome(streamed, native_files::finish_in_place(file, streamed.written, complete));
}

}  // namespace

FileWriteResult write_file_safely(const fs::path& path, const FileContent& content,
                                  const FileWriteOptions& options) {
    const native_files::Target target = native_files::find_target(path);
    if (!target.error.empty()) {
        return failed(target.error);
    }
    switch (target.found) {
        case Found::other: {
            if (options.non_regular == NonRegularFile::leave_alone) {
                return failed(std::string(NOT_A_REGULAR_FILE));
            }
            ExistingFile into = native_files::open_non_regular(path);
            if (!into.file.is_open()) {
                return failed(into.error);
            }
            const Streamed streamed = stream(into.file.get(), content);
            return outcome(streamed, into.file.close());
        }
        case Found::nothing: {
            // A new file, complete before it appears. A folder that refuses new files refuses the
            // file itself too, so there is nothing to fall back to.
            remove_stale_temporaries(target.file);
            NewFile fresh =
                native_files::create_beside(target.file, temporary_name(target.file), nullptr);
            if (!fresh.file.is_open()) {
                return failed(fresh.error);
            }
            return write_new_file(target.file, content, std::move(fresh));
        }
        case Found::regular_file:
            break;
    }
    // Opening it for writing first tells whether writing in place would be allowed at all: when
    // it is not, neither is replacing it.
    ExistingFile existing = native_files::open_existing(target.file);
    if (!existing.file.is_open()) {
        return failed(existing.error);
    }
    if (!existing.keep_in_place && target.replaceable) {
        remove_stale_temporaries(target.file);
        NewFile fresh =
            native_files::create_beside(target.file, temporary_name(target.file), &existing);
        if (fresh.file.is_open()) {
            existing.file.close();  // Windows cannot replace a file that is still open
            return write_new_file(target.file, content, std::move(fresh));
        }
        // A folder that takes no new files (a shared or managed one) while the file itself is
        // writable: in place is the only way to write it.
    }
    return write_in_place(existing.file, content);
}

}  // namespace clatterbox
