// clatterbox-send: options, settings correction, the WAV writer and the run.
#include "main/send.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <fstream>
#include <iostream>
#include <iterator>
#include <limits>
#include <sstream>
#include <thread>
#include <unordered_map>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

#include "audio/converters.h"
#include "audio/sound.h"
#include "keyer/keyer.h"
#include "keyer/morse.h"

namespace clatterbox {

namespace {

namespace fs = std::filesystem;

// The window's ranges and steps (0: no step).
struct Range {
    double lo;
    double hi;
    double step;
};
constexpr Range WPM_RANGE{5, 50, 1};
constexpr Range OVERALL_RANGE{3, 50, 1};
constexpr Range TONE_RANGE{300, 1200, 10};
constexpr Range VOLUME_RANGE{0, 1, 0};

// Clamp, then round to the step, halves away from zero, in double. A NaN, which a settings file
// cannot hold, becomes the lower end.
float fit(double value, Range r) {
    double v = value;
    if (!(v >= r.lo)) {
        v = r.lo;
    }
    if (v > r.hi) {
        v = r.hi;
    }
    if (r.step > 0) {
        v = r.lo + std::round((v - r.lo) / r.step) * r.step;
    }
    return static_cast<float>(v);
}

std::string format_number(double v) {
    std::ostringstream s;
    s << v;
    return s.str();
}

// A finite number that fills the whole text, or none.
std::optional<double> parse_number(std::string_view text) {
    double v = 0;
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, v);
    if (text.empty() || ec != std::errc() || ptr != end || !std::isfinite(v)) {
        return std::nullopt;
    }
    return v;
}

struct NumberOption {
    std::string_view name;
    std::optional<double> SendOptions::*field;
    Range range;
    std::string_view unit;
};
constexpr NumberOption NUMBER_OPTIONS[] = {
    {"--wpm", &SendOptions::wpm, WPM_RANGE, "words per minute"},
    {"--overall", &SendOptions::overall, OVERALL_RANGE, "words per minute"},
    {"--tone", &SendOptions::tone_hz, TONE_RANGE, "Hz"},
    {"--volume", &SendOptions::volume, VOLUME_RANGE, ""},
};

void put_le(std::ostream& out, std::uint32_t value, int bytes) {
    char b[4];
    for (int i = 0; i < bytes; ++i) {
        b[i] = static_cast<char>((value >> (8 * i)) & 0xFFu);
    }
    out.write(b, bytes);
}

KeyerHandle make_wav_keyer(const Settings& settings, std::span<const char32_t> chars) {
    KeyerHandle keyer = KeyerHandle::make(WAV_RATE);
    keyer.with_lock([&](Keyer& k) noexcept {
        k.set_params(settings.wpm, overall_speed(settings), settings.tone_hz, settings.volume,
                     settings.sound);
        k.enqueue(chars);
    });
    return keyer;
}

constexpr std::size_t WAV_CHUNK = 4096;

// Waits until the new stream is flowing steadily before anything is keyed. The first buffers of a
// fresh stream go to the sound server while it is still setting up the stream (a PulseAudio sink
// rewinds and refills when a stream joins it), and a tone that starts in them loses its head: the
// first element comes out cut. The window never meets this because its stream starts long before
// anything is typed. A stream that does not call back at all holds the program for 3 s at most.
void wait_until_flowing(const SoundOutput& output, const SendInterrupt& interrupt) {
    using namespace std::chrono;
    const auto start = steady_clock::now();
    const auto give_up = start + seconds(3);
    while (steady_clock::now() < give_up && interrupt.requested() == 0 &&
           (buffers_played(output) < 16 || steady_clock::now() - start < milliseconds(200))) {
        std::this_thread::sleep_for(milliseconds(2));
    }
}

// Waits until what the device was given has been heard: two more callbacks after the one that
// found the Keyer idle, then four buffers' worth of time for what the sound server keeps queued
// (three device periods) and the device. A device
// that stops calling back does not hold the program for more than a second.
void wait_for_drain(const SoundOutput& output) {
    using namespace std::chrono;
    const std::uint64_t seen = buffers_played(output);
    const auto give_up = steady_clock::now() + seconds(1);
    while (buffers_played(output) < seen + 2 && steady_clock::now() < give_up) {
        std::this_thread::sleep_for(milliseconds(2));
    }
    std::this_thread::sleep_for(duration<double>(4 * buffer_seconds(output) + 0.02));
}

int signalled(const SendInterrupt& interrupt) {
    return SEND_SIGNALLED_BASE + interrupt.requested();
}

// "12 h 25 min", "3 min 20 s", "8 s": a length of sound for a message.
std::string spoken_length(std::uint64_t frames) {
    const std::uint64_t s = frames / WAV_RATE;
    if (s >= 3600) {
        return std::to_string(s / 3600) + " h " + std::to_string(s % 3600 / 60) + " min";
    }
    if (s >= 60) {
        return std::to_string(s / 60) + " min " + std::to_string(s % 60) + " s";
    }
    return std::to_string(s) + " s";
}

unsigned long process_id() {
#ifdef _WIN32
    return ::GetCurrentProcessId();
#else
    return static_cast<unsigned long>(::getpid());
#endif
}

// The file a path names once symbolic links are followed, also when the last link is dangling
// (then the file to create is its target). A loop of links gives up and keeps the path.
fs::path link_target(const fs::path& path) {
    fs::path p = path;
    std::error_code ec;
    for (int hops = 0; hops < 40; ++hops) {
        if (!fs::is_symlink(fs::symlink_status(p, ec))) {
            return p;
        }
        const fs::path next = fs::read_symlink(p, ec);
        if (ec) {
            return p;
        }
        p = next.is_absolute() ? next : p.parent_path() / next;
    }
    return path;
}

// Replaces `target` by `temp` in one step, after the data has reached the disk.
bool replace_file(const fs::path& temp, const fs::path& target) {
#ifdef _WIN32
    return ::MoveFileExW(temp.c_str(), target.c_str(),
                         MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
#else
    const int fd = ::open(temp.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const bool synced = ::fsync(fd) == 0;
    ::close(fd);
    std::error_code ec;
    fs::rename(temp, target, ec);
    return synced && !ec;
#endif
}

WavResult write_wav_stream(std::ofstream& file, const Settings& settings,
                           std::span<const char32_t> chars, const SendInterrupt* interrupt) {
    if (!file) {
        return WavResult::failed;
    }
    WavResult result = write_wav(file, settings, chars, interrupt);
    file.close();
    if (result == WavResult::written && file.fail()) {
        result = WavResult::failed;
    }
    return result;
}

}  // namespace

std::string send_usage() {
    return "Usage: clatterbox-send [--wpm N] [--overall N] [--tone HZ] [--volume V] [--wav FILE] "
           "[TEXT...]\n"
           "Sends TEXT (the arguments joined by spaces, or standard input when there are none) as\n"
           "Morse code on the default sound output, starting from the saved settings.\n"
           "\n"
           "  --wpm N       character speed, 5 to 50 words per minute\n"
           "  --overall N   Farnsworth overall speed, 3 to 50 words per minute (not above --wpm)\n"
           "  --tone HZ     pitch of the tone, 300 to 1200 Hz\n"
           "  --volume V    volume, 0 to 1\n"
           "  --wav FILE    write a 48000 Hz 16-bit mono WAV file instead of playing\n"
           "  --help        show this help\n";
}

ParsedArgs parse_send_args(std::span<const std::string_view> args) {
    ParsedArgs result;
    SendOptions& opt = result.options;
    bool options_done = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view arg = args[i];
        if (options_done || arg.size() < 2 || arg.substr(0, 1) != "-" || arg == "-") {
            opt.words.emplace_back(arg);
            continue;
        }
        if (arg == "--") {
            options_done = true;
            continue;
        }
        if (arg == "--help" || arg == "-h") {
            opt.help = true;
            continue;
        }
        std::string_view name = arg;
        std::optional<std::string_view> value;
        if (const auto eq = arg.find('='); eq != std::string_view::npos) {
            name = arg.substr(0, eq);
            value = arg.substr(eq + 1);
        }
        auto take_value = [&]() -> bool {
            if (value) {
                return true;
            }
            if (i + 1 >= args.size()) {
                result.error = std::string(name) + " needs a value";
                return false;
            }
            value = args[++i];
            return true;
        };
        if (name == "--wav") {
            if (!take_value()) {
                return result;
            }
            if (value->empty()) {
                result.error = "--wav needs a file name";
                return result;
            }
            opt.wav = std::string(*value);
            continue;
        }
        const auto* number = std::find_if(std::begin(NUMBER_OPTIONS), std::end(NUMBER_OPTIONS),
                                          [&](const NumberOption& o) { return o.name == name; });
        if (number == std::end(NUMBER_OPTIONS)) {
            result.error = "unknown option " + std::string(arg);
            return result;
        }
        if (!take_value()) {
            return result;
        }
        const std::optional<double> v = parse_number(*value);
        const Range r = number->range;
        if (!v || *v < r.lo || *v > r.hi) {
            result.error = std::string(name) + " must be a number from " + format_number(r.lo) +
                           " to " + format_number(r.hi) +
                           (number->unit.empty() ? "" : " " + std::string(number->unit)) +
                           ", not \"" + std::string(*value) + "\"";
            return result;
        }
        opt.*(number->field) = *v;
    }
    return result;
}

Settings correct_settings(Settings s) {
    s.wpm = fit(s.wpm, WPM_RANGE);
    s.effective_wpm = fit(s.effective_wpm, OVERALL_RANGE);
    s.tone_hz = fit(s.tone_hz, TONE_RANGE);
    s.volume = fit(s.volume, VOLUME_RANGE);
    if (s.effective_wpm > s.wpm) {
        s.effective_wpm = s.wpm;
    }
    return s;
}

Settings settings_for_run(const Settings& base, const SendOptions& options) {
    Settings s = correct_settings(base);
    // The parser let through only values inside the ranges; the engine takes any of them, so
    // they are used as the user wrote them, not moved to the slider's steps.
    if (options.wpm) {
        s.wpm = static_cast<float>(*options.wpm);
    }
    if (options.overall) {
        s.farnsworth = true;
        s.effective_wpm = static_cast<float>(*options.overall);
    }
    if (options.tone_hz) {
        s.tone_hz = static_cast<float>(*options.tone_hz);
    }
    if (options.volume) {
        s.volume = static_cast<float>(*options.volume);
    }
    // The window's "Sound on" mutes the window; the sender is there to be heard or written.
    s.sound = true;
    // As the window does after its speed sliders: the overall speed never above the speed.
    if (s.effective_wpm > s.wpm) {
        s.effective_wpm = s.wpm;
    }
    return s;
}

float overall_speed(const Settings& s) {
    if (!s.farnsworth) {
        return s.wpm;
    }
    if (std::isnan(s.effective_wpm)) {
        return s.wpm;
    }
    if (std::isnan(s.wpm)) {
        return s.effective_wpm;
    }
    return std::min(s.effective_wpm, s.wpm);
}

std::string dropped_notice(std::size_t dropped) {
    if (dropped == 0) {
        return {};
    }
    if (dropped == 1) {
        return "1 character has no Morse code and was left out";
    }
    return std::to_string(dropped) + " characters have no Morse code and were left out";
}

std::uint64_t wav_frames(const Settings& settings, std::span<const char32_t> chars) {
    // The Keyer plays each character's elements back to back, the next character starting in the
    // frame after the last element of the one before.
    const Timing timing = timing_for(settings.wpm, overall_speed(settings));
    std::unordered_map<char32_t, std::uint64_t> lengths;
    std::uint64_t frames = 0;
    for (const char32_t ch : chars) {
        if (ch != U' ' && !morse_code(ch)) {
            continue;  // the Keyer skips it
        }
        auto [it, added] = lengths.try_emplace(ch, 0);
        if (added) {
            for (const Element& e : build_elements(ch, timing, WAV_RATE)) {
                it->second += e.samples;
            }
        }
        // Saturating, so that even an absurd text gives a length to report.
        constexpr std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
        frames = frames > most - it->second ? most : frames + it->second;
    }
    return frames;
}

WavResult write_wav(std::ostream& out, const Settings& settings, std::span<const char32_t> chars,
                    const SendInterrupt* interrupt) {
    // The length is known before anything is rendered, so the header is right from the start and
    // the file can go to a pipe.
    const std::uint64_t frames = wav_frames(settings, chars);
    if (frames > WAV_MAX_FRAMES) {
        return WavResult::failed;
    }
    const auto data_bytes = static_cast<std::uint32_t>(frames * 2);
    out.write("RIFF", 4);
    put_le(out, 36 + data_bytes, 4);
    out.write("WAVEfmt ", 8);
    put_le(out, 16, 4);            // fmt chunk size
    put_le(out, 1, 2);             // PCM
    put_le(out, 1, 2);             // mono
    put_le(out, WAV_RATE, 4);      // frames per second
    put_le(out, WAV_RATE * 2, 4);  // bytes per second
    put_le(out, 2, 2);             // bytes per frame
    put_le(out, 16, 2);            // bits per sample
    out.write("data", 4);
    put_le(out, data_bytes, 4);

    const KeyerHandle keyer = make_wav_keyer(settings, chars);
    std::vector<float> chunk(WAV_CHUNK);
    std::vector<char> bytes(WAV_CHUNK * 2);
    for (std::uint64_t left = frames; left > 0 && out;) {
        if (interrupt != nullptr && interrupt->requested() != 0) {
            return WavResult::interrupted;
        }
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, WAV_CHUNK));
        const std::span<float> part(chunk.data(), n);
        keyer.with_lock([&](Keyer& k) noexcept { k.render(part, 1); });
        for (std::size_t i = 0; i < n; ++i) {
            const auto v = static_cast<std::uint16_t>(convert_i16(part[i]));
            bytes[2 * i] = static_cast<char>(v & 0xFFu);
            bytes[2 * i + 1] = static_cast<char>(v >> 8);
        }
        out.write(bytes.data(), static_cast<std::streamsize>(n * 2));
        left -= n;
    }
    // The last element has ended; in the next frame the Keyer puts the last character on the
    // tape and is idle. Anything else means the count above and the Keyer disagree.
    float one = 0;
    const bool done = keyer.with_lock([&](Keyer& k) noexcept {
        k.render(std::span<float>(&one, 1), 1);
        return !k.is_busy();
    });
    out.flush();
    return done && out ? WavResult::written : WavResult::failed;
}

WavResult write_wav_file(const fs::path& path, const Settings& settings,
                         std::span<const char32_t> chars, const SendInterrupt* interrupt) {
    std::error_code ec;
    const fs::path target = link_target(path);
    const fs::file_status status = fs::status(target, ec);
    if (fs::exists(status) && !fs::is_regular_file(status)) {
        // A pipe or a device (/dev/stdout, /dev/null) is written to, never replaced.
        std::ofstream file(target, std::ios::binary);
        return write_wav_stream(file, settings, chars, interrupt);
    }
    const bool existed = fs::exists(status);
    if (existed) {
        // A file that could not be written in place (made read-only) is not replaced either.
        std::ofstream probe(target, std::ios::binary | std::ios::in | std::ios::out);
        if (!probe) {
            return WavResult::failed;
        }
    }
    static std::atomic<unsigned> count{0};
    fs::path temp = target;
    temp += ".tmp-" + std::to_string(process_id()) + "-" + std::to_string(count++);
    std::ofstream file(temp, std::ios::binary | std::ios::trunc);
    if (!file) {
        if (!existed) {
            return WavResult::failed;  // where no file can be made, the WAV file cannot be either
        }
        // A writable file in a folder that takes no new files: written in place, and removed
        // rather than left half-written.
        std::ofstream in_place(target, std::ios::binary | std::ios::trunc);
        const WavResult result = write_wav_stream(in_place, settings, chars, interrupt);
        if (result != WavResult::written) {
            fs::remove(target, ec);
        }
        return result;
    }
    WavResult result = write_wav_stream(file, settings, chars, interrupt);
    if (result == WavResult::written && existed) {
        fs::permissions(temp, fs::status(target, ec).permissions(), ec);
    }
    if (result == WavResult::written && !replace_file(temp, target)) {
        result = WavResult::failed;
    }
    if (result != WavResult::written) {
        fs::remove(temp, ec);
    }
    return result;
}

int run_send(std::span<const std::string_view> args, std::istream& in, std::ostream& out,
             std::ostream& err, SendInterrupt& interrupt) {
    const ParsedArgs parsed = parse_send_args(args);
    if (!parsed.error.empty()) {
        err << "clatterbox-send: " << parsed.error << "\n"
            << "Try 'clatterbox-send --help'.\n";
        return SEND_BAD_USAGE;
    }
    const SendOptions& options = parsed.options;
    if (options.help) {
        out << send_usage();
        return SEND_OK;
    }

    std::string text;
    if (options.words.empty()) {
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } else {
        for (std::size_t i = 0; i < options.words.size(); ++i) {
            text += (i == 0 ? "" : " ") + options.words[i];
        }
    }
    if (!interrupt.begin_work()) {
        return signalled(interrupt);
    }
    const Settings settings = settings_for_run(load_settings(), options);
    const PreparedText prepared = prepare_text(text, std::nullopt);

    if (options.wav) {
        if (prepared.dropped > 0) {
            err << dropped_notice(prepared.dropped) << "\n";
        }
        const std::uint64_t frames = wav_frames(settings, prepared.chars);
        if (frames > WAV_MAX_FRAMES) {
            err << "clatterbox-send: " << *options.wav << " not written: the text takes "
                << spoken_length(frames) << " to send, and a WAV file holds at most "
                << spoken_length(WAV_MAX_FRAMES) << "\n";
            return SEND_FAILED;
        }
        switch (write_wav_file(fs::path(*options.wav), settings, prepared.chars, &interrupt)) {
            case WavResult::written:
                return SEND_OK;
            case WavResult::interrupted:
                return signalled(interrupt);
            case WavResult::failed:
                break;
        }
        err << "clatterbox-send: could not write " << *options.wav << "\n";
        return SEND_FAILED;
    }

    // Nothing to draw. The repaint requests only count: the sound thread asks after every buffer
    // while the Keyer is busy, so a count that stops moving is the hint to look at the Keyer.
    // This keeps this thread off the Keyer's lock while sending: a normal-priority thread that is
    // preempted while holding it would hold up the real-time audio thread behind it.
    auto repaints = std::make_shared<std::atomic<std::uint64_t>>(0);
    SoundStart sound =
        start_sound([repaints] { repaints->fetch_add(1, std::memory_order_relaxed); });
    err << sound.status.text() << "\n";
    const auto* playing = std::get_if<SoundPlaying>(&sound.status.state);
    if (playing == nullptr) {
        // Nothing would be heard and nothing written: say so at once instead of waiting out the
        // text in silence and reporting success.
        return SEND_NO_SOUND;
    }
    if (prepared.dropped > 0) {
        err << dropped_notice(prepared.dropped) << "\n";
    }
    err.flush();
    wait_until_flowing(*playing->output, interrupt);
    if (interrupt.requested() != 0) {
        return signalled(interrupt);
    }
    sound.keyer.with_lock([&](Keyer& k) noexcept {
        k.set_params(settings.wpm, overall_speed(settings), settings.tone_hz, settings.volume,
                     settings.sound);
        k.enqueue(prepared.chars);
    });
    // A stop request is looked for every 2 ms, well within one device buffer; the Keyer only
    // every 10 ms, and only once the sound thread has stopped asking for repaints.
    std::uint64_t seen = repaints->load(std::memory_order_relaxed);
    for (int tick = 1;; ++tick) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        if (interrupt.requested() != 0) {
            // As Escape in the window: the queue is emptied and the tone fades out over its
            // release ramp, which plays out before the stream is closed.
            sound.keyer.with_lock([](Keyer& k) noexcept { k.stop(); });
            wait_for_drain(*playing->output);
            return signalled(interrupt);
        }
        if (tick % 5 != 0) {
            continue;
        }
        const std::uint64_t now = repaints->load(std::memory_order_relaxed);
        if (now == seen && !sound.keyer.with_lock([](Keyer& k) noexcept { return k.is_busy(); })) {
            break;
        }
        seen = now;
    }
    wait_for_drain(*playing->output);
    return SEND_OK;
}

}  // namespace clatterbox
