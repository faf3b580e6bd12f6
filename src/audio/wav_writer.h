// WAV files (clatterbox-send --wav): the keyed text rendered into 16-bit PCM mono at WAV_RATE, and
// the file written so that an old one is replaced only by a complete new one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <span>
#include <string>

#include "settings/settings.h"

namespace clatterbox {

inline constexpr std::uint32_t WAV_RATE = 48000;

// The most frames a 16-bit mono WAV file holds: its RIFF size field counts 36 header bytes and the
// data in 32 bits. About 12 h 25 min at WAV_RATE.
inline constexpr std::uint64_t WAV_MAX_FRAMES = (0xFFFFFFFFull - 36) / 2;

// The length of `chars` keyed with `settings` at WAV_RATE: every element of every character, worked
// out without rendering.
std::uint64_t wav_frames(const Settings& settings, std::span<const char32_t> chars);

enum class WavResult { written, failed, interrupted };

// Asked between chunks of the sound: true stops the writing (a signal came). An empty function
// never stops it.
using StopRequested = std::function<bool()>;

// Writes a 16-bit PCM mono WAV file of `chars` at WAV_RATE with `settings` to `out`: the header
// first (so `out` may be a pipe), then exactly wav_frames frames. `failed` when the stream failed
// or the sound would not fit a WAV file; `interrupted` when `stop` said to (the data is
// then short of what the header says).
WavResult write_wav(std::ostream& out, const Settings& settings, std::span<const char32_t> chars,
                    const StopRequested& stop = {});

struct WavFileResult {
    WavResult result = WavResult::failed;
    std::string error;  // with `failed`: why, as the system says it or in a clear text
};

// Writes the WAV file at `path` as platform/files.h's write_file_safely writes any file: an
// existing file is replaced only by a complete new one (on failure or interruption the old one is
// left as it was), symbolic links are followed (a loop of them fails), a file with other hard
// links or in a folder that takes no new files is written in place, a read-only file is not
// written. A path that is not a regular file (a pipe, a device, /dev/stdout) is written into.
WavFileResult write_wav_file(const std::filesystem::path& path, const Settings& settings,
                             std::span<const char32_t> chars, const StopRequested& stop = {});

}  // namespace clatterbox
