// The program entry: which display path the command line selects, and what happens when a path
// cannot start (second process, error box, error line, exit status), without any display.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <optional>
#include <sstream>

#include "window/entry.h"

namespace clatterbox {
namespace {

// Drives the start-up code with a fake system in place of the real one and checks its exit status,
// messages and calls. A test sets the failures it wants on a FakeSystem, hands its services() to
// run_program, then reads back what was recorded: windows run, processes started, boxes shown,
// addresses bound. An optional error left empty means that the step succeeds. The argument rules
// are also tested alone, through tables of cases for has_direct3d_flag and listen_choice. Recorded
// lists are mostly compared whole, so an extra call fails a test just as a missing one does.
struct FlagCase {
    std::vector<std::string> args;
    bool direct3d;
};

class Direct3dFlag : public ::testing::TestWithParam<FlagCase> {};

// The first argument in each case is the program's own name, as in a real command line.
TEST_P(Direct3dFlag, OnlyTheExactArgumentSelectsIt) {
    EXPECT_EQ(has_direct3d_flag(GetParam().args), GetParam().direct3d);
}

// Together the cases pin a comparison of the whole argument, case included: a value, a trailing
// space or a missing dash makes it a different argument. Position and neighbouring options make no
// difference.
INSTANTIATE_TEST_SUITE_P(
    Cases, Direct3dFlag,
    ::testing::Values(FlagCase{{"clatterbox"}, false},                         // no arguments
                      FlagCase{{"clatterbox", "--direct3d"}, true},            // the option
                      FlagCase{{"clatterbox", "--Direct3D"}, false},           // case differs
                      FlagCase{{"clatterbox", "--DIRECT3D"}, false},           // case differs
                      FlagCase{{"clatterbox", "--direct3d=1"}, false},         // carries a value
                      FlagCase{{"clatterbox", "--direct3d "}, false},          // carries a space
                      FlagCase{{"clatterbox", "-direct3d"}, false},            // single dash
                      FlagCase{{"clatterbox", "direct3d"}, false},             // no dash
                      FlagCase{{"clatterbox", "x", "--direct3d", "y"}, true},  // any position
                      FlagCase{{"clatterbox", "--opengl", "--direct3d"}, true}));

// A fake window and system that record what the entry asked of them.
struct FakeSystem {
    // One entry for each call of run_window, in order, so a list of one path also proves that no
    // second window was tried.
    std::vector<DisplayPath> runs;
    // What run_window returns for the OpenGL path; empty stands for a window that opened and was
    // closed normally.
    std::optional<DisplayError> opengl_error;
    std::optional<DisplayError> direct3d_error;
    std::optional<std::string> path_error;   // own_executable_path fails with this
    std::optional<std::string> start_error;  // start_process fails with this
    // Counts failed lookups too, since the count goes up before path_error is looked at.
    int path_lookups = 0;
    // Holds attempts, not successes: a start that fails with start_error is listed as well.
    std::vector<std::pair<std::filesystem::path, std::vector<std::string>>> started;
    std::vector<std::string> boxes;
    std::ostringstream err;
    SettingsFile settings;  // the settings file as read
    int settings_reads = 0;
    std::optional<std::string> bind_error;  // bind_listen fails with this
    // Addresses asked for, including those refused with bind_error. The socket handed back is on
    // another port, so the requested address can only be checked here.
    std::vector<net::ListenAddress> binds;
    std::vector<bool> partial_redraws;  // the window options' choice, each run

    // The functions returned capture this object by pointer, and error_stream points at its err.
    // The FakeSystem must therefore outlive the services and stay where it is while they are in
    // use.
    EntryServices services() {
        EntryServices s;
        // Returns at once instead of running a window. The options are checked here, so each test
        // that gets as far as a window also checks the title, the sizes and that a factory was
        // given; the factory itself is never called.
        s.run_window = [this](const WindowOptions& options, DisplayPath path,
                              const AppFactory& factory) {
            EXPECT_TRUE(factory);
            EXPECT_EQ(options.title, "Clatterbox");
            EXPECT_EQ(options.app_id, "clatterbox");
            EXPECT_EQ(options.width, 1080);
            EXPECT_EQ(options.height, 720);
            EXPECT_EQ(options.min_width, 760);
            EXPECT_EQ(options.min_height, 520);
            partial_redraws.push_back(options.partial_redraw);
            runs.push_back(path);
            // A path other than OpenGL gets direct3d_error.
            return path == DisplayPath::OpenGL ? opengl_error : direct3d_error;
        };
        // Failure is reported in two parts: the reason goes into the caller's string and the
        // result is empty.
        s.own_executable_path = [this](std::string& error) -> std::optional<std::filesystem::path> {
            ++path_lookups;
            if (path_error) {
                error = *path_error;
                return std::nullopt;
            }
            return std::filesystem::path("/opt/clatterbox/clatterbox");
        };
        s.start_process = [this](const std::filesystem::path& exe,
                                 const std::vector<std::string>& args) {
            // Recorded before the outcome is returned, which is why the SpawnFails case below
            // expects one start and NoExecutablePath none.
            started.emplace_back(exe, args);
            return start_error;
        };
        s.show_error_box = [this](const std::string& text) { boxes.push_back(text); };
        s.error_stream = &err;
        s.read_settings = [this] {
            ++settings_reads;
            return settings;
        };
        s.bind_listen = [this](const net::ListenAddress& address) {
            binds.push_back(address);
            if (bind_error) {
                // A null socket together with a text is how a failed bind looks to the entry. The
                // text names the address, so a test can tell from the message which address was
                // tried.
                return net::BindResult{nullptr,
                                       "cannot listen on " + address.text() + ": " + *bind_error};
            }
            // A real socket on a port of the system's choice: the factory is not run here.
            return net::bind_udp({"127.0.0.1", 0});
        };
        return s;
    }
};

// Carries an option that has nothing to do with the display, so the tests using it also show that
// such an option leaves the OpenGL path selected.
const std::vector<std::string> PLAIN{"clatterbox", "--verbose"};
const std::vector<std::string> DIRECT3D{"clatterbox", "--direct3d"};
// The two texts go to different places: the first is meant for the error box, the second for the
// error line. The Direct3D failure test below checks both.
const DisplayError GL_FAILED{"Could not create an OpenGL 3.2 context", "GLX: BadFBConfig"};
const DisplayError VK_FAILED{"No Vulkan driver could be started (VK_ERROR_INCOMPATIBLE_DRIVER)",
                             "Vulkan: no ICD found"};

TEST(ProgramEntry, WorkingOpenGlNeverLooksForASecondProcess) {
    FakeSystem sys;
    EXPECT_EQ(run_program(PLAIN, sys.services()), 0);
    EXPECT_EQ(sys.runs, std::vector<DisplayPath>{DisplayPath::OpenGL});
    EXPECT_EQ(sys.path_lookups, 0);
    EXPECT_TRUE(sys.started.empty());
    EXPECT_TRUE(sys.boxes.empty());
    EXPECT_EQ(sys.err.str(), "");
}

// The environment variable, set for one scope.
class ScopedEnv {
  public:
    // Keeps the pointer, not a copy of the name, so the name must live as long as this object; a
    // string literal does.
    ScopedEnv(const char* name, const char* value) : name_(name) {
#ifdef _WIN32
        _putenv_s(name, value);
#else
        // The last argument makes setenv replace a value that is already there.
        setenv(name, value, 1);
#endif
    }
    ~ScopedEnv() {
#ifdef _WIN32
        _putenv_s(name_, "");
#else
        // The variable ends up unset, whatever it held before the scope began.
        unsetenv(name_);
#endif
    }
    // A copy would clear the variable when it is destroyed, while the first object is still meant
    // to hold it.
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    const char* name_;
};

TEST(ProgramEntry, PicturesAreRedrawnInPartUnlessTheWholeIsAskedFor) {
    struct Case {
        const char* value;  // CLATTERBOX_FULL_REDRAW; null: not set
        bool partial;
    };
    // Being set is not enough to ask for whole redraws: "0" gives the same result as no variable
    // at all.
    for (const Case& c : {Case{nullptr, true}, Case{"1", false}, Case{"0", true}}) {
        SCOPED_TRACE(c.value != nullptr ? c.value : "not set");
        // Empty for the "not set" case, which leaves the environment alone and so needs the
        // variable to be absent from it. Being inside the loop, it clears the variable at the end
        // of each round, before the next case starts.
        std::optional<ScopedEnv> env;
        if (c.value != nullptr) {
            // Built in place, because a ScopedEnv cannot be copied.
            env.emplace("CLATTERBOX_FULL_REDRAW", c.value);
        }
        FakeSystem sys;
        EXPECT_EQ(run_program(PLAIN, sys.services()), 0);
        // One element means one window was run, with that choice.
        EXPECT_EQ(sys.partial_redraws, std::vector<bool>{c.partial});
    }
}

TEST(ProgramEntry, Direct3dFlagRunsTheDirect3dPathAndClosesWithZero) {
    FakeSystem sys;
    // OpenGL is not tried first: the list of runs below holds the Direct3D path alone.
    EXPECT_EQ(run_program(DIRECT3D, sys.services()), 0);
    EXPECT_EQ(sys.runs, std::vector<DisplayPath>{DisplayPath::Direct3D});
    EXPECT_TRUE(sys.started.empty());
}

TEST(ProgramEntry, OpenGlFailureHandsOverToOneDirect3dCopySilently) {
    FakeSystem sys;
    sys.opengl_error = GL_FAILED;
    // The extra arguments are there to show that they are not handed on: the copy gets --direct3d
    // and nothing else. The exit status is 0 because the copy was started, although this process
    // showed no window.
    EXPECT_EQ(run_program({"clatterbox", "--other", "file.txt"}, sys.services()), 0);
    // ASSERT rather than EXPECT, since the next lines read element 0.
    ASSERT_EQ(sys.started.size(), 1u);
    EXPECT_EQ(sys.started[0].first, "/opt/clatterbox/clatterbox");
    EXPECT_EQ(sys.started[0].second, std::vector<std::string>{"--direct3d"});
    EXPECT_TRUE(sys.boxes.empty());
    EXPECT_EQ(sys.err.str(), "") << "the OpenGL error is discarded";
}

struct StartFailureCase {
    // Becomes the last part of the test's name, so it must be unique in the table and made of
    // letters and digits.
    const char* name;
    std::optional<std::string> path_error;
    std::optional<std::string> start_error;
    std::string box;
    // How often start_process is reached: 0 when the path lookup already failed, 1 when the start
    // itself did.
    std::size_t starts;
};

class SecondProcessFailure : public ::testing::TestWithParam<StartFailureCase> {};

// No window was ever shown: the run failed and exits 1 (not 0), after one box and no error line.
TEST_P(SecondProcessFailure, ShowsTheBoxAndExitsOne) {
    const StartFailureCase& c = GetParam();
    FakeSystem sys;
    sys.opengl_error = GL_FAILED;
    sys.path_error = c.path_error;
    sys.start_error = c.start_error;
    EXPECT_EQ(run_program(PLAIN, sys.services()), 1);
    EXPECT_EQ(sys.boxes, std::vector<std::string>{c.box});
    EXPECT_EQ(sys.started.size(), c.starts);
    EXPECT_EQ(sys.err.str(), "");
    // After the handover fails, this process does not try the Direct3D path itself.
    EXPECT_EQ(sys.runs, std::vector<DisplayPath>{DisplayPath::OpenGL});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SecondProcessFailure,
    ::testing::Values(
        // The executable path cannot be found: nothing is started.
        StartFailureCase{"NoExecutablePath", "No such file or directory", std::nullopt,
                         "Could not start the Direct3D display: No such file or directory", 0},
        // The path is found but the process cannot start.
        StartFailureCase{"SpawnFails", std::nullopt, "Permission denied",
                         "Could not start the Direct3D display: Permission denied", 1}),
    [](const ::testing::TestParamInfo<StartFailureCase>& info) { return info.param.name; });

TEST(ProgramEntry, Direct3dFailureShowsBoxThenErrorLineAndExitsOne) {
    FakeSystem sys;
    sys.direct3d_error = VK_FAILED;
    EXPECT_EQ(run_program(DIRECT3D, sys.services()), 1);
    // The box holds a fixed sentence, a blank line and the first text of VK_FAILED; the second
    // text appears only on the error stream.
    EXPECT_EQ(sys.boxes, std::vector<std::string>{
                             "This computer has no usable graphics for Clatterbox.\n\n"
                             "No Vulkan driver could be started (VK_ERROR_INCOMPATIBLE_DRIVER)"});
    EXPECT_EQ(sys.err.str(), "Error: Vulkan: no ICD found\n");
    EXPECT_TRUE(sys.started.empty()) << "a Direct3D copy never starts a further copy";
    EXPECT_EQ(sys.path_lookups, 0);
}

struct ListenArgsCase {
    const char* name;
    std::vector<std::string> args;
    std::optional<std::string> setting;
    // Empty together with an empty error means that nobody asked to listen; empty with an error
    // means that the request was refused.
    std::optional<net::ListenAddress> address;
    std::string error;
    // Describes the value found, in the words that end the message: "47086" gives "..., not
    // 47086".
    std::optional<std::string> not_text = std::nullopt;  // a "listen" in the file not a string
};

class ListenArgs : public ::testing::TestWithParam<ListenArgsCase> {};

TEST_P(ListenArgs, ChooseTheAddressOrSayWhyNot) {
    const ListenArgsCase& c = GetParam();
    const ListenChoice choice = listen_choice(c.args, c.setting, c.not_text);
    EXPECT_EQ(choice.address, c.address);
    EXPECT_EQ(choice.error, c.error);
}

// The option is looked at first, and a bad setting, or one that is not a text, then causes no
// error. Without a value, or with another option next, --listen means port 6789 on the loopback
// address; a bare port also means loopback. Port 70000 is refused, being above 65535. Expected
// errors take the parser's own words and add only the prefix naming the source, so rewording the
// parser does not break these cases.
INSTANTIATE_TEST_SUITE_P(
    Cases, ListenArgs,
    ::testing::Values(
        ListenArgsCase{"None", {"clatterbox", "--direct3d"}, std::nullopt, std::nullopt, ""},
        ListenArgsCase{"NoValue",
                       {"clatterbox", "--listen"},
                       std::nullopt,
                       net::ListenAddress{"127.0.0.1", 6789},
                       ""},
        ListenArgsCase{"NextIsAnOption",
                       {"clatterbox", "--listen", "--direct3d"},
                       std::nullopt,
                       net::ListenAddress{"127.0.0.1", 6789},
                       ""},
        ListenArgsCase{"Port",
                       {"clatterbox", "--listen", "7000"},
                       std::nullopt,
                       net::ListenAddress{"127.0.0.1", 7000},
                       ""},
        ListenArgsCase{"AddressAndPort",
                       {"clatterbox", "--listen=192.168.1.5:7000"},
                       std::nullopt,
                       net::ListenAddress{"192.168.1.5", 7000},
                       ""},
        ListenArgsCase{
            "Setting", {"clatterbox"}, "7001", net::ListenAddress{"127.0.0.1", 7001}, ""},
        ListenArgsCase{"OptionWinsOverSetting",
                       {"clatterbox", "--listen", "7000"},
                       "junk",
                       net::ListenAddress{"127.0.0.1", 7000},
                       ""},
        ListenArgsCase{"BadPort",
                       {"clatterbox", "--listen", "70000"},
                       std::nullopt,
                       std::nullopt,
                       "--listen: " + net::parse_listen_address("70000").error},
        ListenArgsCase{"BadSetting",
                       {"clatterbox"},
                       "junk",
                       std::nullopt,
                       "the setting \"listen\" in the settings file: " +
                           net::parse_listen_address("junk").error},
        ListenArgsCase{"SettingNotAText",
                       {"clatterbox"},
                       std::nullopt,
                       std::nullopt,
                       "the setting \"listen\" in the settings file: must be a text such as "
                       "\"6789\" or \"127.0.0.1:6789\", not 47086",
                       "47086"},
        ListenArgsCase{"OptionWinsOverSettingNotAText",
                       {"clatterbox", "--listen", "7000"},
                       std::nullopt,
                       net::ListenAddress{"127.0.0.1", 7000},
                       "",
                       "an array"}),
    [](const ::testing::TestParamInfo<ListenArgsCase>& info) { return info.param.name; });

// A port that cannot be had, or an address that is none: the message on stderr and in the box,
// exit 2, and no window.
TEST(ProgramEntry, ListeningThatCannotStartStartsNothing) {
    struct Case {
        std::vector<std::string> args;
        std::optional<std::string> setting;
        std::optional<std::string> bind_error;
        std::string message;
        std::optional<std::string> not_text = std::nullopt;
    };
    // The first two cases have a good address and fail at the bind; the last two are refused
    // before that. Those leave bind_error empty, so if the entry did go on to bind, the fake would
    // succeed, a window would run and the checks below would fail.
    for (const Case& c : {
             Case{{"clatterbox", "--listen", "6789"},
                  std::nullopt,
                  "Address already in use",
                  "cannot listen on 127.0.0.1:6789: Address already in use"},
             Case{{"clatterbox"},
                  "127.0.0.1:7000",
                  "Address already in use",
                  "cannot listen on 127.0.0.1:7000: Address already in use"},
             Case{{"clatterbox", "--listen", "0"},
                  std::nullopt,
                  std::nullopt,
                  "--listen: " + net::parse_listen_address("0").error},
             Case{{"clatterbox"},
                  std::nullopt,
                  std::nullopt,
                  "the setting \"listen\" in the settings file: must be a text such as "
                  "\"6789\" or \"127.0.0.1:6789\", not null",
                  "null"},
         }) {
        FakeSystem sys;
        sys.settings.listen = c.setting;
        sys.settings.listen_not_text = c.not_text;
        sys.bind_error = c.bind_error;
        // Differs from the 1 given when no display can be started, so a caller can tell the two
        // failures apart.
        EXPECT_EQ(run_program(c.args, sys.services()), 2);
        EXPECT_EQ(sys.err.str(), "clatterbox: " + c.message + "\n");
        ASSERT_EQ(sys.boxes.size(), 1u);
        // The same words as a sentence.
        std::string box = c.message;
        // Only the first character changes: "cannot listen" becomes "Cannot listen", while a
        // message starting with "--listen" stays as it is, since toupper leaves a dash alone. The
        // cast is needed because toupper is undefined for a negative char other than EOF.
        box[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(box[0])));
        EXPECT_EQ(sys.boxes[0], box);
        EXPECT_TRUE(sys.runs.empty()) << "no window";
    }
}

TEST(ProgramEntry, ListeningRunsTheWindowAndTheDirect3dCopyListensInItsPlace) {
    FakeSystem sys;
    sys.opengl_error = GL_FAILED;
    EXPECT_EQ(run_program({"clatterbox", "--listen", "7002"}, sys.services()), 0);
    // One bind in this process, made even though its window then fails.
    EXPECT_EQ(sys.binds, (std::vector<net::ListenAddress>{{"127.0.0.1", 7002}}));
    EXPECT_EQ(sys.runs, std::vector<DisplayPath>{DisplayPath::OpenGL});
    ASSERT_EQ(sys.started.size(), 1u);
    // The bare port 7002 is passed on as a full address. It is the address asked for, not that of
    // the socket in hand, which the fake put on a port of the system's choice.
    EXPECT_EQ(sys.started[0].second,
              (std::vector<std::string>{"--direct3d", "--listen", "127.0.0.1:7002"}));
    EXPECT_EQ(sys.err.str(), "");
}

// The file is read once, before anything starts: the address bound is the one that read found,
// and the Direct3D copy is told it rather than reading a file that may have changed since.
TEST(ProgramEntry, TheSettingsFileIsReadOnceAndItsListenGoesToTheCopy) {
    FakeSystem sys;
    sys.opengl_error = GL_FAILED;
    sys.settings.listen = "7003";
    // No --listen here, so the address can only come from the setting.
    EXPECT_EQ(run_program({"clatterbox"}, sys.services()), 0);
    EXPECT_EQ(sys.settings_reads, 1);
    EXPECT_EQ(sys.binds, (std::vector<net::ListenAddress>{{"127.0.0.1", 7003}}));
    ASSERT_EQ(sys.started.size(), 1u);
    // The setting reaches the copy as an explicit option, and an option wins over the file, as the
    // ListenArgs cases show.
    EXPECT_EQ(sys.started[0].second,
              (std::vector<std::string>{"--direct3d", "--listen", "127.0.0.1:7003"}));
}

}  // namespace
}  // namespace clatterbox
