// Processes on Linux: getpid, kill(pid, 0), /proc/self/exe, posix_spawn.
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/error_text.h"
#include "platform/process.h"

extern char** environ;

namespace clatterbox {

unsigned long current_process_id() {
    return static_cast<unsigned long>(::getpid());
}

bool process_is_running(unsigned long pid) {
    const auto id = static_cast<pid_t>(pid);
    if (id <= 0 || static_cast<unsigned long>(id) != pid) {
        return true;  // not a process id this system uses: say nothing is known
    }
    // EPERM: it runs, as another user.
    return ::kill(id, 0) == 0 || errno != ESRCH;
}

std::optional<std::filesystem::path> own_executable_path(std::string& error) {
    std::error_code code;
    auto path = std::filesystem::read_symlink("/proc/self/exe", code);
    if (code) {
        error = code.message();
        return std::nullopt;
    }
    return path;
}

std::optional<std::string> start_process(const std::filesystem::path& executable,
                                         const std::vector<std::string>& args) {
    std::vector<std::string> owned;
    owned.push_back(executable.string());
    owned.insert(owned.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& arg : owned) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    // Environment, working folder and standard streams are inherited. The child is not waited
    // for: the caller exits right away, and the child is then reparented and reaped by init.
    pid_t pid = 0;
    const int result =
        ::posix_spawn(&pid, executable.c_str(), nullptr, nullptr, argv.data(), environ);
    if (result != 0) {
        return errno_text(result);
    }
    return std::nullopt;
}

}  // namespace clatterbox
