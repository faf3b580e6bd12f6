// The six persisted settings, the on-air settings beside them, and their file.
#pragma once

#include <array>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// The settings beside the six: where the sidetone goes and what keys the transmitter (the
// keying and the output choice read them), the weighting of the marks, and the operator's call
// and memories. Each is none (or its default) when the file has no such key, and a file without
// them reads and writes as before.
enum class LineSetting { dtr, rts, none };

inline constexpr int PTT_LEAD_MAX_MS = 500;
inline constexpr int PTT_TAIL_MAX_MS = 2000;
// The longest text the text keys hold, in bytes of UTF-8; also the longest memory.
inline constexpr std::size_t ON_AIR_TEXT_MAX_BYTES = 1024;
// The memories: F1 to F12.
inline constexpr std::size_t MEMORY_COUNT = 12;

struct OnAirSettings {
    std::optional<std::string>
        output_device;  // the output's name as the system lists it; none: the default
    std::optional<std::string> key_port;  // a serial device (/dev/ttyUSB0, COM3); none: no keying
    LineSetting key_line = LineSetting::dtr;   // dtr or rts
    LineSetting ptt_line = LineSetting::none;  // rts, dtr or none, never the key line's
    int ptt_lead_ms = 50;                      // 0 to PTT_LEAD_MAX_MS
    int ptt_tail_ms = 200;                     // 0 to PTT_TAIL_MAX_MS
    std::optional<std::string> rig;            // "HOST:PORT" of a rigctld for PTT; none: no rig
    int weighting = 0;                         // WEIGHTING_MIN to WEIGHTING_MAX (keyer/signs.h)
    std::optional<std::string> mycall{};       // the operator's call, for {MYCALL} in a memory
    // The text of F1 to F12; none (or empty in the file): no memory on that key.
    std::array<std::optional<std::string>, MEMORY_COUNT> memories{};
    bool operator==(const OnAirSettings&) const = default;
};

// The keys beside the six in the order a save writes them, after the six and "listen".
inline constexpr std::array<std::string_view, 10> ON_AIR_KEYS = {
    "output_device", "key_port", "key_line",  "ptt_line", "ptt_lead_ms",
    "ptt_tail_ms",   "rig",      "weighting", "mycall",   "memories",
};
inline constexpr std::size_t ON_AIR_KEY_COUNT = ON_AIR_KEYS.size();
// The longest JSON text of an on-air value that is kept to be written back; the memories' is
// longer: twelve texts of ON_AIR_TEXT_MAX_BYTES, each byte perhaps written as a six-byte escape.
inline constexpr std::size_t ON_AIR_KEPT_MAX_BYTES = 4096;
inline constexpr std::size_t MEMORIES_KEPT_MAX_BYTES = 80u << 10;

// The key of memory `index` (0 to MEMORY_COUNT - 1) in the "memories" object: "F1" to "F12".
std::string memory_key(std::size_t index);

// How the file's on-air keys read. Each key of the record object is read when present; the six
// never depend on them, and a fault in one never spoils the rest. A value the key may not hold
// gives that key its default and a note, and its text is kept: the text keys take a string of 1
// to ON_AIR_TEXT_MAX_BYTES bytes without control characters (U+0000 to U+001F, U+007F) or lone
// surrogate escapes; key_line "dtr" or "rts"; ptt_line "rts", "dtr" or "none", and none when it
// names the key line; ptt_lead_ms, ptt_tail_ms and weighting a whole number in their range
// (exactly whole: 50.0 and 5e1 are 50, 12.5 and 50.0000001 are refused); mycall a text as the
// text keys; memories an object whose members "F1" to "F12" each hold a string of at most
// ON_AIR_TEXT_MAX_BYTES bytes without control characters or lone surrogate escapes (an empty one:
// no memory): any other member, bad value or later twin is noted and not used, the rest are. A
// key twice: the first value counts, a later one is noted and left out of the next save; so is a
// value whose text is longer than ON_AIR_KEPT_MAX_BYTES (for memories MEMORIES_KEPT_MAX_BYTES).

// "dtr", "rts", "none"; and back (none for any other text).
std::string_view line_setting_name(LineSetting line);
std::optional<LineSetting> line_setting_named(std::string_view name);

// The settings file as one read found it: the six settings, the "listen" line and the on-air
// settings beside them, and what the programs are to say about it.
struct SettingsFile {
    // Defaults field by field for missing keys, all six for a missing or invalid file.
    Settings settings{};
    // The address the window listens on for a logger ("[ADDR:]PORT") as the file gives it; none
    // when the file is missing or invalid or holds no string there. Kept as read, so that a save
    // writes it back unchanged. The six settings are read as if the key were not there.
    std::optional<std::string> listen{};
    // A "listen" value that is not a string (a number, null, an array, an object): its JSON text,
    // written back as it was, and the value as a message shows it ("47086", "an array"). The
    // window refuses to start with it, as with a string that is no address. None otherwise; a
    // later "listen" in the file replaces an earlier one of either kind.
    std::optional<std::string> listen_json{};
    std::optional<std::string> listen_not_text{};
    // The on-air settings a run uses: the file's where usable, else the defaults. A program may
    // change them (the window's output choice); a save writes what changed.
    OnAirSettings on_air{};
    // on_air as read, and each on-air key's value as the file wrote it (its JSON text, also when
    // the value could not be used; in ON_AIR_KEYS' order), none for a key the file lacks. A save
    // writes a key whose on_air field still equals its read one back as this text, so a value
    // the program could not use is kept for the user to mend.
    OnAirSettings on_air_read{};
    std::array<std::optional<std::string>, ON_AIR_KEY_COUNT> on_air_texts{};
    // One line for each on-air key that could not be used (which key, why, what is used
    // instead), the file's path first; the programs print them on standard error. Empty for a
    // file without such faults, and for a missing or invalid file.
    std::vector<std::string> notes{};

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
// left alone. The text is settings_text(file).
void save_settings(const std::filesystem::path& path, const SettingsFile& file);
// The same with the six settings alone, as a file without "listen" and on-air keys is written.
void save_settings(const std::filesystem::path& path, const Settings& settings);

// The pieces of the above, for tests and tools.
std::optional<Settings> parse_settings(std::string_view text);  // none: the text is invalid
std::optional<std::string> parse_listen_setting(std::string_view text);  // as SettingsFile::listen
// The whole record a text gives, as load_settings_file gives a file's (the notes without a path).
SettingsFile parse_settings_file(std::string_view text);
// The six, then "listen" when there is one, then the on-air keys: each whose on_air field differs
// from on_air_read as its new value (none of a text key: left out), else each the file had as its
// text. Eight lines for the six alone.
std::string settings_text(const SettingsFile& file);
std::string settings_text(const Settings& settings,
                          const std::optional<std::string>& listen = std::nullopt);
std::string format_setting_float(float value);  // shortest round-trip text, or "null"

}  // namespace clatterbox
