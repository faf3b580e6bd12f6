// The Windows side of the platform library: command lines that Windows splits back into the same
// arguments, a started copy that sees exactly those arguments and its own path (both with spaces
// and non-ASCII letters), and the system's failure texts.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// shellapi.h needs windows.h first.
#include <shellapi.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/error_text.h"
#include "platform/process.h"
#include "platform/windows_text.h"
#include "test_env.h"

namespace clatterbox {
namespace {

namespace fs = std::filesystem;

// What CommandLineToArgvW, the rule the C runtime follows too, makes of a command line.
std::vector<std::wstring> split_command_line(const std::wstring& line) {
    int count = 0;
    wchar_t** argv = ::CommandLineToArgvW(line.c_str(), &count);
    std::vector<std::wstring> args;
    if (argv != nullptr) {
        args.assign(argv, argv + count);
        ::LocalFree(argv);
    }
    return args;
}

struct CommandLineCase {
    const char* name;
    std::vector<std::wstring> args;
};

class CommandLine : public ::testing::TestWithParam<CommandLineCase> {};

TEST_P(CommandLine, SplitsBackIntoTheSameArguments) {
    const std::wstring program = L"C:\\Program Files\\Clatterbox Grüße\\clatterbox.exe";
    std::vector<std::wstring> expected{program};
    expected.insert(expected.end(), GetParam().args.begin(), GetParam().args.end());
    EXPECT_EQ(split_command_line(windows_command_line(program, GetParam().args)), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CommandLine,
    ::testing::Values(
        // The one argument the program passes to its copy.
        CommandLineCase{"Direct3dFlag", {L"--direct3d"}},
        // No arguments at all: only the quoted program.
        CommandLineCase{"NoArguments", {}},
        // An empty argument must survive as "".
        CommandLineCase{"Empty", {L"", L"x"}},
        // Spaces and tabs inside one argument.
        CommandLineCase{"Blanks", {L"two words", L"tab\there"}},
        // A quote inside: escaped with a backslash.
        CommandLineCase{"Quote", {L"say \"hi\""}},
        // Backslashes before a quote are doubled, others stay as they are.
        CommandLineCase{"BackslashesBeforeQuote", {L"a\\\\\"b", L"C:\\dir\\file"}},
        // A trailing backslash in a quoted argument would otherwise escape the closing quote.
        CommandLineCase{"TrailingBackslash", {L"C:\\my dir\\", L"C:\\plain\\"}},
        // Letters outside ASCII pass unchanged.
        CommandLineCase{"NonAscii", {L"Grüße", L"✓ ok"}}),
    [](const ::testing::TestParamInfo<CommandLineCase>& info) { return info.param.name; });

TEST(SystemErrorText, IsTheSystemsTextWithoutLineBreak) {
    const std::string text = system_error_text(ERROR_FILE_NOT_FOUND);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos) << text;
    EXPECT_NE(text.rfind("error 0x", 0), 0u) << "the system has a text for this code: " << text;
    // A code the system has no text for still gets a description.
    EXPECT_EQ(system_error_text(0x2FFFFFFFul), "error 0x2FFFFFFF");
}

TEST(Utf16, RoundTripsAndReplacesInvalidBytes) {
    EXPECT_EQ(utf8_to_wide("Grüße ✓"), L"Grüße ✓");
    EXPECT_EQ(wide_to_utf8(L"Grüße ✓"), "Grüße ✓");
    EXPECT_EQ(utf8_to_wide("a\xFF"
                           "b"),
              L"a\uFFFDb");
    EXPECT_EQ(utf8_to_wide(""), L"");
}

TEST(StartProcess, ReportsTheSystemsTextWhenTheProgramIsMissing) {
    const auto missing = fs::temp_directory_path() / "clatterbox-no-such-program.exe";
    const auto error = start_process(missing, {"--direct3d"});
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(*error, system_error_text(ERROR_FILE_NOT_FOUND));
}

// Set in the environment of the copy that StartProcess.CopySeesExactlyItsArguments starts.
constexpr const char* CHILD_OUT = "CLATTERBOX_TEST_CHILD_OUT";

// The started copy's side: writes its own path and its arguments, one per line, as UTF-8.
TEST(StartProcessChild, WritesItsPathAndArguments) {
    const char* out = std::getenv(CHILD_OUT);
    if (out == nullptr) {
        GTEST_SKIP() << "runs only as the copy started by StartProcess.CopySeesExactlyItsArguments";
    }
    std::string error;
    const auto self = own_executable_path(error);
    ASSERT_TRUE(self.has_value()) << error;
    std::ostringstream text;
    text << wide_to_utf8(self->native()) << '\n';
    for (const std::wstring& arg : split_command_line(::GetCommandLineW())) {
        text << wide_to_utf8(arg) << '\n';
    }
    // Written beside and renamed, so the parent never reads half a file.
    const fs::path target = fs::path(utf8_to_wide(out));
    const fs::path partial = target.wstring() + L".part";
    std::ofstream(partial, std::ios::binary) << text.str();
    fs::rename(partial, target);
}

TEST(StartProcess, CopySeesExactlyItsArguments) {
    std::string error;
    const auto self = own_executable_path(error);
    ASSERT_TRUE(self.has_value()) << error;
    ASSERT_TRUE(fs::exists(*self));

    // A copy of this test program in a folder whose name has a space and non-ASCII letters.
    const fs::path folder = test::make_temp_folder("clatterbox-start") / L"dir with space Grüße";
    fs::create_directories(folder);
    const fs::path copy = folder / L"copy é.exe";
    fs::copy_file(*self, copy);
    const fs::path out = folder / L"arguments.txt";
    test::set_env(CHILD_OUT, wide_to_utf8(out.native()).c_str());

    const std::vector<std::string> args{"--gtest_filter=StartProcessChild.*", "two words",
                                        "quote \"x\"", "C:\\trailing\\", "--direct3d"};
    const auto failure = start_process(copy, args);
    test::set_env(CHILD_OUT, nullptr);
    ASSERT_FALSE(failure.has_value()) << *failure;

    // Not waited for by start_process: the copy finishes in its own time.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!fs::exists(out) && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(fs::exists(out)) << "the copy did not report";
    std::ifstream in(out, std::ios::binary);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    in.close();
    std::vector<std::string> expected{wide_to_utf8(copy.native()), wide_to_utf8(copy.native())};
    expected.insert(expected.end(), args.begin(), args.end());
    EXPECT_EQ(lines, expected);

    // The copy may still be exiting: its file cannot be removed until then.
    std::error_code ignored;
    for (int i = 0;
         i < 50 && fs::remove_all(folder.parent_path(), ignored) == static_cast<std::uintmax_t>(-1);
         ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

}  // namespace
}  // namespace clatterbox
