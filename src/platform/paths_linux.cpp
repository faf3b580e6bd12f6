// Where the settings live on Linux and other POSIX systems: the XDG base-directory rules.
#include <cstdlib>

#include "platform/paths.h"

namespace clatterbox {

namespace {

std::optional<std::filesystem::path> non_empty_environment_path(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') {
        return std::nullopt;
    }
    return std::filesystem::path(value);
}

}  // namespace

std::optional<std::filesystem::path> config_path_from_environment() {
    const char* value = std::getenv("CLATTERBOX_CONFIG");
    if (value == nullptr) {
        return std::nullopt;
    }
    return std::filesystem::path(value);
}

std::optional<std::filesystem::path> user_settings_folder() {
    // The XDG base-directory rule: a relative $XDG_CONFIG_HOME is invalid and is ignored.
    if (auto xdg = non_empty_environment_path("XDG_CONFIG_HOME"); xdg && xdg->is_absolute()) {
        return *xdg / "clatterbox";
    }
    if (auto home = non_empty_environment_path("HOME")) {
        return *home / ".config" / "clatterbox";
    }
    return std::nullopt;
}

}  // namespace clatterbox
