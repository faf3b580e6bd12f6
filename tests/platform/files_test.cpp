// The one file-writing policy against real files in a temporary folder: which way each kind of
// target is written, what is seen of it while the content is still being written, what a failure
// or an abandon leaves, and the reason a failure gives.
#include "platform/files.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <ostream>
#include <set>
#include <string>
#include <thread>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include "platform/error_text.h"
#else
#include <sys/stat.h>
#include <sys/sysmacros.h>
#endif

#include "test_env.h"
#include "unprivileged.h"

namespace clatterbox {
namespace {

namespace fs = std::filesystem;

// At 43 bytes this is 30 longer than NEW_TEXT, so a write in place that failed to cut the file
// would leave old bytes at its end and fail the comparison.
const std::string OLD_TEXT = "the old contents, longer than the new ones\n";
// Must equal the default `first` plus `second` of WriteCase: "new con" (7 bytes) and "tents\n" (6)
// make these 13 bytes.
const std::string NEW_TEXT = "new contents\n";

// Binary, so that Windows does not translate line ends. A file that cannot be opened reads as an
// empty string, not as an error. On a FIFO the open waits for a writer and the read goes on until
// the writers have closed.
std::string read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_bytes(const fs::path& path, const std::string& bytes) {
    // The stream is a temporary, destroyed at the end of the statement, so the file is flushed and
    // closed before the caller goes on.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// The names directly in the folder, without entering subfolders. A symbolic link counts under its
// own name, and a temporary file left behind shows up as an extra name.
std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

// The system's words for a missing folder on the way to a file.
std::string missing_folder_text() {
#ifdef _WIN32
    // Asked of the system and not spelled out, since the wording depends on the language of
    // Windows.
    return system_error_text(ERROR_PATH_NOT_FOUND);
#else
    return "No such file or directory";
#endif
}

// A file with the old text at folder/file.txt, the path most cases write.
fs::path old_file(const fs::path& folder) {
    write_bytes(folder / "file.txt", OLD_TEXT);
    return folder / "file.txt";
}

// The defaults describe a plain success: NEW_TEXT is written in two parts and no reason is given,
// so a case names only what differs. Designated initializers must keep the order of these fields.
// The hooks are plain function pointers, so their lambdas cannot capture; what they share is the
// folder.
struct WriteCase {
    const char* name;
    // Arranges the folder and returns the path given to the write.
    fs::path (*arrange)(const fs::path& folder);
    // Matters for targets such as devices and FIFOs. The link loop and the folder set write_into
    // as well, to show that they fail even then.
    NonRegularFile non_regular = NonRegularFile::leave_alone;
    // The content: `first`, handed to the file at once (flushed); then, unless it abandons,
    // `second`. Between the two, `while_writing` looks at the folder.
    std::string first = "new con";
    std::string second = "tents\n";
    // Makes the content callback return false after `first`, so `second` is never sent.
    bool abandon = false;
    // When set, it must also have run: the test fails if the content callback never reached it.
    void (*while_writing)(const fs::path& folder) = nullptr;
    FileWriteOutcome outcome = FileWriteOutcome::written;
    // Compared as a whole with the result's error, so a case without it demands an empty error,
    // for an abandoned write too.
    std::string (*error)() = nullptr;  // the reason a failure gives; none: no reason
    void (*check)(const fs::path& folder) = nullptr;
    bool unprivileged = false;  // as a user whom permissions stop (POSIX only)
};

// GoogleTest finds this by argument-dependent lookup and shows the case's name instead of a dump
// of the struct's bytes.
void PrintTo(const WriteCase& c, std::ostream* os) {
    *os << c.name;
}

// A replacement is made beside the file and takes its name only once complete.
void old_file_untouched(const fs::path& folder) {
    // Called after "new con" has been flushed: had the target itself been opened for writing, its
    // text would already differ here.
    EXPECT_EQ(read_bytes(folder / "file.txt"), OLD_TEXT);
}

void only_the_new_file(const fs::path& folder) {
    EXPECT_EQ(read_bytes(folder / "file.txt"), NEW_TEXT);
    // Exactly one name: a temporary file left beside the target would fail this even with the
    // right contents.
    EXPECT_EQ(names_in(folder), std::set<std::string>{"file.txt"});
}

void only_the_old_file(const fs::path& folder) {
    EXPECT_EQ(read_bytes(folder / "file.txt"), OLD_TEXT);
    EXPECT_EQ(names_in(folder), std::set<std::string>{"file.txt"});
}

// Each name becomes part of a test name, so it must be unique and hold only letters, digits and
// underscores. Cases that need permissions restored keep their target at file.txt, the name
// TearDown knows.
std::vector<WriteCase> write_cases() {
    std::vector<WriteCase> cases;
    cases.push_back({
        .name = "missing_file_is_created",
        .arrange = [](const fs::path& folder) { return folder / "file.txt"; },
        // Not there until complete (on Linux it has no name at all meanwhile).
        .while_writing =
            [](const fs::path& folder) { EXPECT_FALSE(fs::exists(folder / "file.txt")); },
        .check = only_the_new_file,
    });
    cases.push_back({
        .name = "existing_file_is_replaced_once_complete",
        .arrange = old_file,
        .while_writing = old_file_untouched,
        .check = only_the_new_file,
    });
    cases.push_back({
        .name = "abandoned_write_leaves_the_old_file",
        .arrange = old_file,
        .abandon = true,
        .while_writing = old_file_untouched,
        .outcome = FileWriteOutcome::abandoned,
        .check = only_the_old_file,
    });
    cases.push_back({
        .name = "missing_folder_gives_the_systems_reason",
        .arrange = [](const fs::path& folder) { return folder / "no-such-folder" / "file.txt"; },
        .outcome = FileWriteOutcome::failed,
        .error = missing_folder_text,
        .check = [](const fs::path& folder) { EXPECT_TRUE(names_in(folder).empty()); },
    });
    cases.push_back({
        // A replacement would leave the other name on the old text.
        .name = "hard_linked_file_is_written_in_place",
        .arrange =
            [](const fs::path& folder) {
                const fs::path file = old_file(folder);
                fs::create_hard_link(file, folder / "other.txt");
                return file;
            },
        .while_writing =
            [](const fs::path& folder) {
                // Seen through the other name, which shows that the shared file itself is being
                // written. Only the first 7 bytes are compared, so what follows them in mid-write
                // is left open.
                EXPECT_EQ(read_bytes(folder / "other.txt").substr(0, 7), "new con");
            },
        .check =
            [](const fs::path& folder) {
                EXPECT_EQ(read_bytes(folder / "file.txt"), NEW_TEXT);
                EXPECT_EQ(read_bytes(folder / "other.txt"), NEW_TEXT);
                EXPECT_EQ(names_in(folder), (std::set<std::string>{"file.txt", "other.txt"}));
            },
    });
    cases.push_back({
        // In place nothing can keep the old text; no stale tail of it stays behind the new one.
        .name = "abandoned_in_place_is_cut_where_it_stopped",
        .arrange =
            [](const fs::path& folder) {
                // Three times the length of the new part: without the cut, 200,000 of the 300,000
                // 'o' bytes would remain after the 100,000 'n' bytes.
                write_bytes(folder / "file.txt", std::string(300'000, 'o'));
                fs::create_hard_link(folder / "file.txt", folder / "other.txt");
                return folder / "file.txt";
            },
        .first = std::string(100'000, 'n'),
        .abandon = true,
        .outcome = FileWriteOutcome::abandoned,
        .check =
            [](const fs::path& folder) {
                EXPECT_EQ(read_bytes(folder / "other.txt"), std::string(100'000, 'n'));
            },
    });
    cases.push_back({
        // Made read-only on purpose: not written even by root, who could.
        .name = "read_only_file_is_never_written",
        .arrange =
            [](const fs::path& folder) {
                const fs::path file = old_file(folder);
                // Replaces the whole mode with 0444, with no write bit for anyone. The folder
                // stays writable, so renaming a new file over this one would be possible; the
                // refusal has to come from the policy.
                fs::permissions(
                    file, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
                return file;
            },
        .outcome = FileWriteOutcome::failed,
        .error = [] { return std::string("The file is read-only"); },
        .check = only_the_old_file,
    });
#ifndef _WIN32
    cases.push_back({
        // In place is the only way to write it.
        .name = "folder_without_new_files_is_written_in_place",
        .arrange =
            [](const fs::path& folder) {
                const fs::path file = old_file(folder);
                // Mode 0500 lets the owner list and enter the folder but not create a name in it,
                // so no replacement can be made beside the file. The file's own mode is unchanged.
                fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
                return file;
            },
        .check = only_the_new_file,
        .unprivileged = true,
    });
    cases.push_back({
        .name = "file_we_may_not_write_gives_the_systems_reason",
        .arrange =
            [](const fs::path& folder) {
                const fs::path file = old_file(folder);
                // Mode 0420 still has a write bit, the group's, which sets it apart from the 0444
                // of the read-only case and its different reason. The owner's bits alone decide
                // for the owner, so the group's bit does not help them.
                fs::permissions(file, fs::perms::owner_read | fs::perms::group_write);
                return file;
            },
        .outcome = FileWriteOutcome::failed,
        .error = [] { return std::string("Permission denied"); },
        .check = only_the_old_file,
        .unprivileged = true,
    });
    cases.push_back({
        .name = "symbolic_link_is_followed_and_stays",
        .arrange =
            [](const fs::path& folder) {
                write_bytes(folder / "real.txt", OLD_TEXT);
                // The target is relative to the link's folder. A rename onto the link's own path
                // would turn file.txt into a regular file and leave real.txt with the old text.
                fs::create_symlink("real.txt", folder / "file.txt");
                return folder / "file.txt";
            },
        .while_writing =
            [](const fs::path& folder) { EXPECT_EQ(read_bytes(folder / "real.txt"), OLD_TEXT); },
        .check =
            [](const fs::path& folder) {
                EXPECT_EQ(fs::read_symlink(folder / "file.txt"), "real.txt");
                EXPECT_EQ(read_bytes(folder / "real.txt"), NEW_TEXT);
                EXPECT_EQ(names_in(folder), (std::set<std::string>{"file.txt", "real.txt"}));
            },
    });
    cases.push_back({
        .name = "dangling_links_create_the_last_ones_target",
        .arrange =
            [](const fs::path& folder) {
                fs::create_directories(folder / "sub");
                fs::create_symlink("sub/middle.txt", folder / "file.txt");
                // Relative to sub, where this link lies: file.txt leads to sub/middle.txt, and
                // that to made.txt in the test folder. Resolved against the first link's folder,
                // it would land one level too high.
                fs::create_symlink("../made.txt", folder / "sub" / "middle.txt");
                return folder / "file.txt";
            },
        .check =
            [](const fs::path& folder) {
                EXPECT_EQ(fs::read_symlink(folder / "file.txt"), "sub/middle.txt");
                EXPECT_EQ(fs::read_symlink(folder / "sub" / "middle.txt"), "../made.txt");
                EXPECT_EQ(read_bytes(folder / "made.txt"), NEW_TEXT);
            },
    });
    cases.push_back({
        .name = "loop_of_links_is_left_alone",
        .arrange =
            [](const fs::path& folder) {
                // The two links name each other, so following them never reaches a file.
                fs::create_symlink("loop.txt", folder / "file.txt");
                fs::create_symlink("file.txt", folder / "loop.txt");
                return folder / "file.txt";
            },
        .non_regular = NonRegularFile::write_into,
        .outcome = FileWriteOutcome::failed,
        .error = [] { return std::string("Too many levels of symbolic links"); },
        .check =
            [](const fs::path& folder) {
                EXPECT_EQ(fs::read_symlink(folder / "file.txt"), "loop.txt");
                EXPECT_EQ(fs::read_symlink(folder / "loop.txt"), "file.txt");
                EXPECT_EQ(names_in(folder), (std::set<std::string>{"file.txt", "loop.txt"}));
            },
    });
    cases.push_back({
        // Opening a FIFO for writing would wait for a reader; it is not even opened.
        .name = "fifo_is_left_alone",
        .arrange =
            [](const fs::path& folder) {
                // EXPECT and not ASSERT, because a fatal assertion needs a function that returns
                // void.
                EXPECT_EQ(::mkfifo((folder / "file.txt").c_str(), 0600), 0);
                return folder / "file.txt";
            },
        .outcome = FileWriteOutcome::failed,
        .error = [] { return std::string("Not a regular file"); },
        .check =
            [](const fs::path& folder) {
                // Looks at the type without opening the FIFO; reading it here would wait for a
                // writer.
                EXPECT_TRUE(fs::is_fifo(fs::symlink_status(folder / "file.txt")));
                EXPECT_EQ(names_in(folder), std::set<std::string>{"file.txt"});
            },
    });
    cases.push_back({
        // Through a link, as /dev/stdout leads to a pipe: written into, neither replaced nor
        // truncated (as root a rename would replace /dev/null).
        .name = "device_is_written_into",
        .arrange =
            [](const fs::path& folder) {
                fs::create_symlink("/dev/null", folder / "file.txt");
                return folder / "file.txt";
            },
        .non_regular = NonRegularFile::write_into,
        .check =
            [](const fs::path& folder) {
                // The device keeps nothing to read back, so the check is that the link still
                // points to it and that it is still a character device.
                EXPECT_EQ(fs::read_symlink(folder / "file.txt"), "/dev/null");
                EXPECT_TRUE(fs::is_character_file("/dev/null"));
            },
    });
    cases.push_back({
        .name = "folder_is_not_written_into",
        .arrange =
            [](const fs::path& folder) {
                fs::create_directory(folder / "file.txt");
                return folder / "file.txt";
            },
        .non_regular = NonRegularFile::write_into,
        .outcome = FileWriteOutcome::failed,
        .error = [] { return std::string("Is a directory"); },
        .check = [](const fs::path& folder) { EXPECT_TRUE(fs::is_empty(folder / "file.txt")); },
    });
#endif
    return cases;
}

class FileWrite : public ::testing::TestWithParam<WriteCase> {
  protected:
    void SetUp() override { folder_ = test::make_temp_folder("clatterbox-files"); }
    void TearDown() override {
        std::error_code ignored;
        // The folder comes first: without the right to enter and change it, neither the file's
        // mode can be set nor the contents removed. Errors are ignored because many cases leave no
        // such file or need no repair.
        fs::permissions(folder_, fs::perms::owner_all, fs::perm_options::add, ignored);
        // Windows removes no read-only file.
        fs::permissions(folder_ / "file.txt", fs::perms::owner_write, fs::perm_options::add,
                        ignored);
        fs::remove_all(folder_, ignored);
    }
    fs::path folder_;
};

// Arranges the target, writes it, compares outcome and reason, then checks the folder. Arranging
// and the final check run with the test's own rights; only the write may run as the unprivileged
// user.
TEST_P(FileWrite, EachKindOfTargetIsWrittenItsWay) {
    const WriteCase& c = GetParam();
    const fs::path path = c.arrange(folder_);
    // A callable returning whether no check has failed so far, the form run_unprivileged takes, so
    // the same code serves both ways of running it.
    const auto write = [&] {
        bool looked = false;
        const FileWriteResult result = write_file_safely(path,
                                                         [&](std::ostream& out) {
                                                             // Without the flush the first part could still sit
                                                             // in the stream's buffer, and while_writing would
                                                             // prove nothing about the file.
                                                             out << c.first << std::flush;
                                                             if (c.while_writing != nullptr) {
                                                                 c.while_writing(folder_);
                                                                 looked = true;
                                                             }
                                                             if (c.abandon) {
                                                                 return false;
                                                             }
                                                             out << c.second;
                                                             return true;
                                                         },
                                                         {.non_regular = c.non_regular});
        EXPECT_EQ(result.outcome, c.outcome) << result.error;
        EXPECT_EQ(result.error, c.error != nullptr ? c.error() : std::string());
        EXPECT_EQ(looked, c.while_writing != nullptr) << "the content was never asked for";
        // Counts every failure of this test up to now, not just those of the checks above.
        return !::testing::Test::HasFailure();
    };
#ifndef _WIN32
    if (c.unprivileged) {
        test::run_unprivileged(folder_, write);
    } else {
        write();
    }
#else
    write();
#endif
    if (c.check != nullptr) {
        c.check(folder_);
    }
}

// The case's name ends the test's name, as in
// Targets/FileWrite.EachKindOfTargetIsWrittenItsWay/fifo_is_left_alone, so a filter can pick one
// case.
INSTANTIATE_TEST_SUITE_P(Targets, FileWrite, ::testing::ValuesIn(write_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

#ifndef _WIN32

TEST(FileWriteFailure, FullDiskGivesTheSystemsReasonAndKeepsTheOldFile) {
    // A full disk in the middle of the write, made real with a file-size limit (which stops root
    // too): the old file stays whole and no new file is left.
    const fs::path folder = test::make_temp_folder("clatterbox-files");
    // Made before the limit is set, since the old text, at 43 bytes, is itself above 16.
    const fs::path file = old_file(folder);
    FileWriteResult result;
    {
        // The limit lasts only for this block, so the checks and the cleanup run without it.
        const test::FileSizeLimit full_disk(16);
        ASSERT_TRUE(full_disk.ok());
        result = write_file_safely(file, [](std::ostream& out) {
            out << std::string(100'000, 'x');
            // The content reports success, so the failure must be noticed by the writer itself,
            // from the stream or the file.
            return true;
        });
    }
    EXPECT_EQ(result.outcome, FileWriteOutcome::failed);
    // The system's text for a file-size limit; a disk that is really full has another one.
    EXPECT_EQ(result.error, "File too large");
    EXPECT_EQ(read_bytes(file), OLD_TEXT);
    EXPECT_EQ(names_in(folder), std::set<std::string>{"file.txt"});
    fs::remove_all(folder);
}

TEST(FileWriteInto, FifoGetsTheWholeContentAndStaysAFifo) {
    const fs::path folder = test::make_temp_folder("clatterbox-files");
    const fs::path fifo = folder / "pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Larger than a pipe holds, so that the writer has to wait for the reader on the way.
    const std::string content(1'000'000, 'p');
    std::string got;
    // Started before the write, because opening a FIFO for writing waits until someone has it open
    // for reading. The thread ends when the writer closes its side.
    std::thread reader([&] { got = read_bytes(fifo); });
    const FileWriteResult result = write_file_safely(fifo,
                                                     [&](std::ostream& out) {
                                                         out << content;
                                                         return true;
                                                     },
                                                     {.non_regular = NonRegularFile::write_into});
    // Only after the join is `got` complete and free to be read from this thread.
    reader.join();
    EXPECT_EQ(result.outcome, FileWriteOutcome::written) << result.error;
    EXPECT_EQ(got, content);
    EXPECT_TRUE(fs::is_fifo(fs::symlink_status(fifo)));
    fs::remove_all(folder);
}

#endif  // !_WIN32

}  // namespace
}  // namespace clatterbox
