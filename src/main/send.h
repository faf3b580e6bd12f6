// clatterbox-send, the command-line sender: its options, the settings it starts from, the WAV
// writer and the run itself, as a library so that tests can call every piece.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/settings.h"

namespace clatterbox {

inline constexpr std::uint32_t WAV_RATE = 48000;

// Exit statuses of clatterbox-send.
inline constexpr int SEND_OK = 0;
inline constexpr int SEND_FAILED = 1;     // the WAV file could not be written
inline constexpr int SEND_BAD_USAGE = 2;  // unknown option, bad or out-of-range value
inline constexpr int SEND_NO_SOUND = 3;   // no --wav and no sound to play on: nothing to do
// Stopped by a signal: 128 + its number (130 for Ctrl+C, 143 for SIGTERM), as shells report it.
inline constexpr int SEND_SIGNALLED_BASE = 128;

// The most frames a 16-bit mono WAV file holds: its RIFF size field counts 36 header bytes and the
// data in 32 bits. About 12 h 25 min at WAV_RATE.
inline constexpr std::uint64_t WAV_MAX_FRAMES = (0xFFFFFFFFull - 36) / 2;

// A request to stop from outside the run: Ctrl+C or SIGTERM (on Windows also Ctrl+Break and
// closing the console). `request` is safe in a signal handler: lock-free atomics only.
class SendInterrupt {
  public:
    // Records the first request. True when the run has not begun its work yet (it is still
    // reading the text): nothing has been made that needs tidying, so the caller may end the
    // process at once; a read that is waiting for input would otherwise hold the program.
    bool request(int signal) noexcept {
        int none = 0;
        signal_.compare_exchange_strong(none, signal);
        int reading = READING;
        return phase_.compare_exchange_strong(reading, ENDED);
    }
    // The signal of the first request, 0 while there is none.
    int requested() const noexcept { return signal_.load(); }
    // Called by the run once its text is in. False when a request came first.
    bool begin_work() noexcept {
        int reading = READING;
        return phase_.compare_exchange_strong(reading, WORKING);
    }

  private:
    static_assert(std::atomic<int>::is_always_lock_free);
    enum : int { READING, WORKING, ENDED };
    std::atomic<int> signal_{0};
    std::atomic<int> phase_{READING};
};

struct SendOptions {
    std::optional<double> wpm;
    std::optional<double> overall;  // Farnsworth overall speed; none: the settings' own choice
    std::optional<double> tone_hz;
    std::optional<double> volume;
    std::optional<std::string> wav;
    std::vector<std::string> words;  // the text; none: read standard input
    bool help = false;
};

// Either options or, for a usage error, the message to print (exit status 2).
struct ParsedArgs {
    SendOptions options;
    std::string error;
};

// `args` without the program name. "--opt VALUE" and "--opt=VALUE"; "--" ends the options.
ParsedArgs parse_send_args(std::span<const std::string_view> args);

std::string send_usage();

// Brings every value into the window's ranges and steps, as its first frame does: clamp, then
// round to the step (halves away from zero, in double); the overall speed never above the speed.
Settings correct_settings(Settings settings);

// The settings for this run: `base` (the settings file's) corrected, then the options laid over
// it exactly as given (they are already inside their ranges). The overall speed is never above
// the speed, and the tone is always heard: the file's `sound` is the window's mute.
Settings settings_for_run(const Settings& base, const SendOptions& options);

// The overall speed that goes to the Keyer: with Farnsworth spacing the smaller of the two
// speeds, without it the speed itself.
float overall_speed(const Settings& settings);

// The window's notice about characters without a code; empty for 0.
std::string dropped_notice(std::size_t dropped);

// The length of `chars` keyed with `settings` at WAV_RATE: every element of every character, worked
// out without rendering.
std::uint64_t wav_frames(const Settings& settings, std::span<const char32_t> chars);

enum class WavResult { written, failed, interrupted };

// Writes a 16-bit PCM mono WAV file of `chars` at WAV_RATE with `settings` to `out`: the header
// first (so `out` may be a pipe), then exactly wav_frames frames. `failed` when the stream failed
// or the sound would not fit a WAV file; `interrupted` when `interrupt` asked to stop (the data is
// then short of what the header says).
WavResult write_wav(std::ostream& out, const Settings& settings, std::span<const char32_t> chars,
                    const SendInterrupt* interrupt = nullptr);

// Writes the WAV file at `path` so that an existing file is replaced only by a complete new one:
// the data goes to a temporary file beside it (beside a symbolic link's target), which then takes
// its place; on failure or interruption the temporary file is removed and the old file is left as
// it was. A path that is not a regular file (a pipe, a device) is written in place.
WavResult write_wav_file(const std::filesystem::path& path, const Settings& settings,
                         std::span<const char32_t> chars, const SendInterrupt* interrupt = nullptr);

// The whole program: parses `args`, reads the text (from `in` when there are no words), sends or
// writes the file, and returns the exit status. Messages go to `out` (help) and `err`. A request
// through `interrupt` stops the sending (the tone fades out as on Escape) or the file.
int run_send(std::span<const std::string_view> args, std::istream& in, std::ostream& out,
             std::ostream& err, SendInterrupt& interrupt);

}  // namespace clatterbox
