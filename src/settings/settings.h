// The six persisted settings and their file.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace clatterbox {

struct Settings {
    float wpm = 20.0f;
    float effective_wpm = 12.0f;
    bool farnsworth = false;
    float tone_hz = 650.0f;
    float volume = 0.5f;
    bool sound = true;

    // Field by field, floats as numbers: NaN equals nothing, 0.0 equals -0.0.
    bool operator==(const Settings&) const = default;
};

// The settings file, or none when there is nowhere to keep settings. Resolved anew at every call.
std::optional<std::filesystem::path> settings_path();

// The file's settings, or defaults (field by field for missing keys, all six for an invalid file).
// Reads the file as a stream: a valid file of any size loads, in a fixed amount of memory.
Settings load_settings();

// The file's "listen" (the address the window listens on for a logger, "[ADDR:]PORT"), or none
// when the file is missing or invalid or holds no string there. The six settings are read as if
// the key were not there.
std::optional<std::string> load_listen_setting();

// Writes the file, its folders first when missing, as platform/files.h's write_file_safely writes
// any file: every failure is silent and leaves an existing file as it was (a file with other hard
// links, or in a folder that takes no new files, is written in place). A symbolic link is followed
// (a dangling one gets its target created); a file that is read-only or is not a regular file is
// left alone. With `listen`, a seventh line keeps the "listen" the file was read with; without it
// the text is the six settings alone.
void save_settings(const std::filesystem::path& path, const Settings& settings,
                   const std::optional<std::string>& listen = std::nullopt);

// The pieces of the above, for tests and tools.
std::optional<Settings> parse_settings(std::string_view text);  // none: the text is invalid
std::optional<std::string> parse_listen_setting(std::string_view text);  // as load_listen_setting
std::string settings_text(const Settings& settings,
                          const std::optional<std::string>& listen = std::nullopt);
std::string format_setting_float(float value);  // shortest round-trip text, or "null"

}  // namespace clatterbox
