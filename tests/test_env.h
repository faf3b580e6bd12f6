// Environment variables and temporary folders for tests, the same on Linux and Windows.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif

namespace clatterbox::test {

// Sets `name` to `value`, or removes it when `value` is null. On Windows both copies of the
// environment change: the C runtime's (getenv) and the process's (GetEnvironmentVariableW,
// SDL_getenv). An empty value exists only in the process's copy: the C runtime takes "NAME=" as
// removal.
inline void set_env(const char* name, const char* value) {
#ifdef _WIN32
    ::_putenv_s(name, value != nullptr ? value : "");
    ::SetEnvironmentVariableA(name, value);
#else
    if (value != nullptr) {
        ::setenv(name, value, 1);
    } else {
        ::unsetenv(name);
    }
#endif
}

// A new empty folder under the system's temporary folder, named `prefix` and a random suffix.
inline std::filesystem::path make_temp_folder(const std::string& prefix) {
    std::random_device seed;
    std::mt19937_64 random(seed());
    for (int attempt = 0; attempt < 100; ++attempt) {
        const auto path = std::filesystem::temp_directory_path() /
                          (prefix + "-" + std::to_string(random() % 1000000000000ull));
        std::error_code error;
        if (std::filesystem::create_directory(path, error)) {
            return path;
        }
    }
    throw std::runtime_error("could not make a temporary folder for " + prefix);
}

}  // namespace clatterbox::test
