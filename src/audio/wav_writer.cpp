// The WAV writer: the length worked out ahead, the header, the rendered samples, streamed into
// the file by the program's one file-writing policy.
#include "audio/wav_writer.h"

#include <algorithm>
#include <limits>
#include <ostream>
#include <string>
#include <unordered_map>
#include <vector>

#include "audio/converters.h"
#include "keyer/keyer.h"
#include "keyer/timing.h"
#include "platform/files.h"
#include "settings/settings_rules.h"

namespace clatterbox {

namespace {

namespace fs = std::filesystem;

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
        k.set_params(keyer_params(settings));
        k.enqueue(chars);
    });
    return keyer;
}

constexpr std::size_t WAV_CHUNK = 4096;

}  // namespace

std::uint64_t wav_frames(const Settings& settings, std::span<const char32_t> chars) {
    // The Keyer plays each character's elements back to back, the next character starting in the
    // frame after the last element of the one before.
    const Timing timing = timing_for(settings.wpm, overall_speed(settings));
    std::unordered_map<char32_t, std::uint64_t> lengths;
    std::uint64_t frames = 0;
    for (const char32_t ch : chars) {
        // What the Keyer skips has no elements, so it adds no frames. (Prosigns have elements.)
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
                    const StopRequested& stop) {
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
        if (stop && stop()) {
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

WavFileResult write_wav_file(const fs::path& path, const Settings& settings,
                             std::span<const char32_t> chars, const StopRequested& stop) {
    if (wav_frames(settings, chars) > WAV_MAX_FRAMES) {
        // Refused before the file is touched.
        return {WavResult::failed, "the sound is longer than a WAV file holds"};
    }
    WavResult rendered = WavResult::failed;
    const FileWriteResult written = write_file_safely(
        path,
        [&](std::ostream& out) {
            rendered = write_wav(out, settings, chars, stop);
            return rendered == WavResult::written;
        },
        // A pipe or a device (/dev/stdout, /dev/null) is written into, never replaced.
        {.non_regular = NonRegularFile::write_into});
    switch (written.outcome) {
        case FileWriteOutcome::written:
            return {WavResult::written, {}};
        case FileWriteOutcome::failed:
            return {WavResult::failed, written.error};
        case FileWriteOutcome::abandoned:
            break;
    }
    if (rendered == WavResult::interrupted) {
        return {WavResult::interrupted, {}};
    }
    // The stream was fine, so the Keyer and the length worked out ahead disagreed.
    return {WavResult::failed, "the sound did not come out as long as worked out"};
}

}  // namespace clatterbox
