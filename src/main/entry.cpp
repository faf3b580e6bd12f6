// The program entry: the --direct3d flag, the window on the chosen display path, and what happens
// when a display path cannot start.
#include "main/entry.h"

#include <iostream>

#include "app/app.h"
#include "main/platform.h"
#include "main/shell.h"

namespace clatterbox {

bool has_direct3d_flag(const std::vector<std::string>& args) {
    for (const std::string& arg : args) {
        if (arg == "--direct3d") {
            return true;
        }
    }
    return false;
}

EntryServices system_services() {
    EntryServices services;
    services.run_window = [](const WindowOptions& options, DisplayPath path) {
        return run_window(options, path, make_app);
    };
    services.own_executable_path = own_executable_path;
    services.start_process = start_process;
    services.show_error_box = show_error_box;
    services.error_stream = &std::cerr;
    return services;
}

int run_program(const std::vector<std::string>& args, const EntryServices& services) {
    const bool direct3d = has_direct3d_flag(args);
    const WindowOptions options;
    const auto error =
        services.run_window(options, direct3d ? DisplayPath::Direct3D : DisplayPath::OpenGL);
    if (!error) {
        return 0;
    }
    if (direct3d) {
        services.show_error_box("This computer has no usable graphics for Clatterbox.\n\n" +
                                error->summary);
        if (services.error_stream != nullptr) {
            *services.error_stream << "Error: " << error->detail << '\n' << std::flush;
        }
        return 1;
    }
    // The OpenGL failure itself is not reported: the Direct3D copy takes over from here.
    std::string failure;
    if (const auto executable = services.own_executable_path(failure)) {
        const auto start_error = services.start_process(*executable, {"--direct3d"});
        if (!start_error) {
            return 0;
        }
        failure = *start_error;
    }
    services.show_error_box("Could not start the Direct3D display: " + failure);
    // No window was ever shown: this run failed, so it must not report success.
    return 1;
}

int run_program(int argc, char** argv) {
    std::vector<std::string> args;
    for (int i = 0; i < argc; ++i) {
        args.emplace_back(argv[i] != nullptr ? argv[i] : "");
    }
    return run_program(args, system_services());
}

}  // namespace clatterbox
