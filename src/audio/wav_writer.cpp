// The WAV writer: the length worked out ahead, the header, the rendered samples, and the file
// put in place only when complete.
#include "audio/wav_writer.h"

#include <algorithm>
#include <atomic>
#include <fstream>
#include <limits>
#include <string>
#include <unordered_map>
#include <vector>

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
#include "keyer/keyer.h"
#include "keyer/morse.h"
#include "keyer/timing.h"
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
                           std::span<const char32_t> chars, const StopRequested& stop) {
    if (!file) {
        return WavResult::failed;
    }
    WavResult result = write_wav(file, settings, chars, stop);
    file.close();
    if (result == WavResult::written && file.fail()) {
        result = WavResult::failed;
    }
    return result;
}

}  // namespace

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

WavResult write_wav_file(const fs::path& path, const Settings& settings,
                         std::span<const char32_t> chars, const StopRequested& stop) {
    std::error_code ec;
    const fs::path target = link_target(path);
    const fs::file_status status = fs::status(target, ec);
    if (fs::exists(status) && !fs::is_regular_file(status)) {
        // A pipe or a device (/dev/stdout, /dev/null) is written to, never replaced.
        std::ofstream file(target, std::ios::binary);
        return write_wav_stream(file, settings, chars, stop);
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
        const WavResult result = write_wav_stream(in_place, settings, chars, stop);
        if (result != WavResult::written) {
            fs::remove(target, ec);
        }
        return result;
    }
    WavResult result = write_wav_stream(file, settings, chars, stop);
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

}  // namespace clatterbox
