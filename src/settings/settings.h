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

// Writes the file; every failure is silent and leaves an existing file as it was. A symbolic link
// is followed (a dangling one gets its target created); a file that is read-only or is not a
// regular file is left alone.
void save_settings(const std::filesystem::path& path, const Settings& settings);

// The pieces of the above, for tests and tools.
std::optional<Settings> parse_settings(std::string_view text);  // none: the text is invalid
std::string settings_text(const Settings& settings);
std::string format_setting_float(float value);  // shortest round-trip text, or "null"

}  // namespace clatterbox
