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

#include "audio/converters.h"
#include "audio/sound.h"
#include "keyer/keyer.h"
#include "keyer/morse.h"

namespace clatterbox {

namespace {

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

// Renders the Keyer chunk by chunk until it is idle after a chunk; `sink` takes each chunk.
template <class Sink>
void render_until_idle(const KeyerHandle& keyer, Sink&& sink) {
    std::vector<float> chunk(WAV_CHUNK);
    bool busy = keyer.with_lock([](Keyer& k) noexcept { return k.is_busy(); });
    while (busy) {
        busy = keyer.with_lock([&](Keyer& k) noexcept {
            k.render(chunk, 1);
            return k.is_busy();
        });
        if (!sink(std::span<const float>(chunk))) {
            return;
        }
    }
}

// Waits until the new stream is flowing steadily before anything is keyed. The first buffers of a
// fresh stream go to the sound server while it is still setting up the stream (a PulseAudio sink
// rewinds and refills when a stream joins it), and a tone that starts in them loses its head: the
// first element comes out cut. The window never meets this because its stream starts long before
// anything is typed. A stream that does not call back at all holds the program for 3 s at most.
void wait_until_flowing(const SoundOutput& output) {
    using namespace std::chrono;
    const auto start = steady_clock::now();
    const auto give_up = start + seconds(3);
    while (steady_clock::now() < give_up &&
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
    if (options.wpm) {
        s.wpm = fit(*options.wpm, WPM_RANGE);
    }
    if (options.overall) {
        s.farnsworth = true;
        s.effective_wpm = fit(*options.overall, OVERALL_RANGE);
    }
    if (options.tone_hz) {
        s.tone_hz = fit(*options.tone_hz, TONE_RANGE);
    }
    if (options.volume) {
        s.volume = fit(*options.volume, VOLUME_RANGE);
    }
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

bool write_wav(std::ostream& out, const Settings& settings, std::span<const char32_t> chars) {
    // First pass counts the frames, so the header is right from the start and the file can go to
    // a pipe; the Keyer is deterministic, so the second pass renders the same frames.
    std::uint64_t frames = 0;
    render_until_idle(make_wav_keyer(settings, chars), [&](std::span<const float> chunk) {
        frames += chunk.size();
        return true;
    });
    constexpr std::uint64_t MAX_DATA = 0xFFFFFFFFull - 36;
    const std::uint64_t data_bytes = frames * 2;
    if (data_bytes > MAX_DATA) {
        return false;
    }
    out.write("RIFF", 4);
    put_le(out, static_cast<std::uint32_t>(36 + data_bytes), 4);
    out.write("WAVEfmt ", 8);
    put_le(out, 16, 4);            // fmt chunk size
    put_le(out, 1, 2);             // PCM
    put_le(out, 1, 2);             // mono
    put_le(out, WAV_RATE, 4);      // frames per second
    put_le(out, WAV_RATE * 2, 4);  // bytes per second
    put_le(out, 2, 2);             // bytes per frame
    put_le(out, 16, 2);            // bits per sample
    out.write("data", 4);
    put_le(out, static_cast<std::uint32_t>(data_bytes), 4);

    std::vector<char> bytes(WAV_CHUNK * 2);
    render_until_idle(make_wav_keyer(settings, chars), [&](std::span<const float> chunk) {
        for (std::size_t i = 0; i < chunk.size(); ++i) {
            const auto v = static_cast<std::uint16_t>(convert_i16(chunk[i]));
            bytes[2 * i] = static_cast<char>(v & 0xFFu);
            bytes[2 * i + 1] = static_cast<char>(v >> 8);
        }
        out.write(bytes.data(), static_cast<std::streamsize>(chunk.size() * 2));
        return static_cast<bool>(out);
    });
    out.flush();
    return static_cast<bool>(out);
}

int run_send(std::span<const std::string_view> args, std::istream& in, std::ostream& out,
             std::ostream& err) {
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
    const Settings settings = settings_for_run(load_settings(), options);
    const PreparedText prepared = prepare_text(text, std::nullopt);

    if (options.wav) {
        if (prepared.dropped > 0) {
            err << dropped_notice(prepared.dropped) << "\n";
        }
        std::ofstream file(*options.wav, std::ios::binary | std::ios::trunc);
        if (!file || !write_wav(file, settings, prepared.chars)) {
            err << "clatterbox-send: could not write " << *options.wav << "\n";
            return SEND_FAILED;
        }
        file.close();
        if (file.fail()) {
            err << "clatterbox-send: could not write " << *options.wav << "\n";
            return SEND_FAILED;
        }
        return SEND_OK;
    }

    // Nothing to draw. The repaint requests only count: the sound thread asks after every buffer
    // while the Keyer is busy, so a count that stops moving is the hint to look at the Keyer.
    // This keeps this thread off the Keyer's lock while sending: a normal-priority thread that is
    // preempted while holding it would hold up the real-time audio thread behind it.
    auto repaints = std::make_shared<std::atomic<std::uint64_t>>(0);
    SoundStart sound =
        start_sound([repaints] { repaints->fetch_add(1, std::memory_order_relaxed); });
    err << sound.status.text() << "\n";
    if (prepared.dropped > 0) {
        err << dropped_notice(prepared.dropped) << "\n";
    }
    err.flush();
    const auto* playing = std::get_if<SoundPlaying>(&sound.status.state);
    if (playing != nullptr) {
        wait_until_flowing(*playing->output);
    }
    sound.keyer.with_lock([&](Keyer& k) noexcept {
        k.set_params(settings.wpm, overall_speed(settings), settings.tone_hz, settings.volume,
                     settings.sound);
        k.enqueue(prepared.chars);
    });
    std::uint64_t seen = repaints->load(std::memory_order_relaxed);
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const std::uint64_t now = repaints->load(std::memory_order_relaxed);
        if (now == seen && !sound.keyer.with_lock([](Keyer& k) noexcept { return k.is_busy(); })) {
            break;
        }
        seen = now;
    }
    if (playing != nullptr) {
        wait_for_drain(*playing->output);
    }
    return SEND_OK;
}

}  // namespace clatterbox
