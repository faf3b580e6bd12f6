// The program entry: the --direct3d flag, the window on the chosen display path, and what happens
// when a display path cannot start.
#include "window/entry.h"

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>

#include "listen/listening.h"
#include "platform/process.h"
#include "ui/app.h"
#include "window/platform.h"
#include "window/shell.h"

namespace clatterbox {

bool has_direct3d_flag(const std::vector<std::string>& args) {
    for (const std::string& arg : args) {
        if (arg == "--direct3d") {
            return true;
        }
    }
    return false;
}

ListenChoice listen_choice(const std::vector<std::string>& args,
                           const std::optional<std::string>& setting,
                           const std::optional<std::string>& not_text) {
    constexpr std::string_view OPTION = "--listen";
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& arg = args[i];
        std::optional<std::string> value;
        if (arg.starts_with(OPTION) && arg.size() > OPTION.size() && arg[OPTION.size()] == '=') {
            value = arg.substr(OPTION.size() + 1);
        } else if (arg != OPTION) {
            continue;
        } else if (i + 1 < args.size() && !args[i + 1].starts_with("-")) {
            value = args[i + 1];
        }
        const net::ParsedAddress parsed =
            value ? net::parse_listen_address(*value) : net::ParsedAddress{net::DEFAULT_LISTEN, {}};
        if (!parsed.address) {
            return {std::nullopt, "--listen: " + parsed.error};
        }
        return {parsed.address, {}};
    }
    const std::string_view in_file = "the setting \"listen\" in the settings file: ";
    if (not_text) {
        return {std::nullopt, std::string(in_file) +
                                  "must be a text such as \"6789\" or \"127.0.0.1:6789\", not " +
                                  *not_text};
    }
    if (!setting) {
        return {};
    }
    const net::ParsedAddress parsed = net::parse_listen_address(*setting);
    if (!parsed.address) {
        return {std::nullopt, std::string(in_file) + parsed.error};
    }
    return {parsed.address, {}};
}

EntryServices system_services() {
    EntryServices services;
    services.run_window = [](const WindowOptions& options, DisplayPath path,
                             const AppFactory& factory) {
        return run_window(options, path, factory);
    };
    services.own_executable_path = own_executable_path;
    services.start_process = start_process;
    services.show_error_box = show_error_box;
    services.error_stream = &std::cerr;
    services.read_settings = load_settings_file;
    services.bind_listen = net::bind_udp;
    return services;
}

namespace {

// The bound socket until the factory hands it to the App (once: the factory runs once per run).
struct ListenStart {
    std::unique_ptr<net::UdpSocket> socket;
    net::ListenAddress address;
};

}  // namespace

int run_program(const std::vector<std::string>& args, const EntryServices& services) {
    const bool direct3d = has_direct3d_flag(args);
    WindowOptions options;
    // CLATTERBOX_FULL_REDRAW=1 draws every picture whole, to compare the cost and the picture.
    const char* full_redraw = std::getenv("CLATTERBOX_FULL_REDRAW");
    options.partial_redraw = full_redraw == nullptr || std::strcmp(full_redraw, "1") != 0;
    // The one read of the settings file: the listen choice and the App both start from it.
    const SettingsFile settings =
        services.read_settings ? services.read_settings() : SettingsFile{};
    if (services.error_stream != nullptr) {
        for (const std::string& note : settings.notes) {
            *services.error_stream << "clatterbox: " << note << '\n' << std::flush;
        }
    }

    // Bound before the window opens: a port that cannot be had starts nothing.
    const ListenChoice listen = listen_choice(args, settings.listen, settings.listen_not_text);
    auto start = std::make_shared<ListenStart>();
    std::string listen_error = listen.error;
    if (listen.address && listen_error.empty()) {
        net::BindResult bound = services.bind_listen(*listen.address);
        start->socket = std::move(bound.socket);
        start->address = *listen.address;
        listen_error = bound.error;
    }
    if (!listen_error.empty()) {
        if (services.error_stream != nullptr) {
            *services.error_stream << "clatterbox: " << listen_error << '\n' << std::flush;
        }
        // The same words, as a sentence: "Cannot listen on 127.0.0.1:6789: Address already in use".
        std::string box = listen_error;
        if (box[0] >= 'a' && box[0] <= 'z') {
            box[0] = static_cast<char>(box[0] - 'a' + 'A');
        }
        services.show_error_box(box);
        return LISTEN_FAILED;
    }
    const AppFactory factory = [start, settings](ImGuiContext* context, RepaintRequest repaint,
                                                 const Fonts* fonts) {
        RepaintRequest wake = repaint;
        std::unique_ptr<App> app = make_app(context, std::move(repaint), fonts, settings);
        if (start->socket) {
            app->listening = std::make_unique<Listening>(
                std::move(start->socket), start->address, app->keyer, app->settings,
                std::move(wake), std::cerr, app->settings_file.on_air.weighting);
            app->listening->set_keying(app->keying.get(), app->ptt);
            // As clatterbox-send says it: a logger (or a script) may send from here on.
            std::cerr << "Listening on " << app->listening->address_text() << '\n' << std::flush;
        }
        return app;
    };

    const auto error = services.run_window(
        options, direct3d ? DisplayPath::Direct3D : DisplayPath::OpenGL, factory);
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
    // The copy listens in this one's place: the port is let go for it.
    std::vector<std::string> copy_args{"--direct3d"};
    if (listen.address) {
        start->socket.reset();
        copy_args.insert(copy_args.end(), {"--listen", listen.address->text()});
    }
    if (const auto executable = services.own_executable_path(failure)) {
        const auto start_error = services.start_process(*executable, copy_args);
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
