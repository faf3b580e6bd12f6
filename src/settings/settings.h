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

// Where the sidetone goes and what keys the transmitter: the settings beside the six that the
// keying and the output choice read. Each is none (or its default) when the file has no such key,
// and a file without them reads and writes as before.
enum class LineSetting { dtr, rts, none };

struct OnAirSettings {
    std::optional<std::string>
        output_device;  // the output's name as the system lists it; none: the default
    std::optional<std::string> key_port;  // a serial device (/dev/ttyUSB0, COM3); none: no keying
    LineSetting key_line = LineSetting::dtr;   // dtr or rts
    LineSetting ptt_line = LineSetting::none;  // rts, dtr or none
    int ptt_lead_ms = 50;                      // 0 to 500
    int ptt_tail_ms = 200;                     // 0 to 2000
    std::optional<std::string> rig;            // "HOST:PORT" of a rigctld for PTT; none: no rig
    bool operator==(const OnAirSettings&) const = default;
};

// The settings file as one read found it: the six settings and the "listen" line beside them.
struct SettingsFile {
    // Defaults field by field for missing keys, all six for a missing or invalid file.
    Settings settings;
    // The address the window listens on for a logger ("[ADDR:]PORT") as the file gives it; none
    // when the file is missing or invalid or holds no string there. Kept as read, so that a save
    // writes it back unchanged. The six settings are read as if the key were not there.
    std::optional<std::string> listen;
    OnAirSettings on_air;

    bool operator==(const SettingsFile&) const = default;
};

// Reads the file once, as a stream: a valid file of any size loads, in a fixed amount of memory.
// Nothing is written or created. Each program reads it once as it starts and hands the result on,
// so that everything it starts from agrees even when the file changes meanwhile.
SettingsFile load_settings_file();

// The six settings of load_settings_file, for callers that need nothing else (tests, benchmarks).
Settings load_settings();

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
std::optional<std::string> parse_listen_setting(std::string_view text);  // as SettingsFile::listen
std::string settings_text(const Settings& settings,
                          const std::optional<std::string>& listen = std::nullopt);
std::string format_setting_float(float value);  // shortest round-trip text, or "null"

}  // namespace clatterbox
