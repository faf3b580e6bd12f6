// The four sample converters and the naming of SDL's device formats.
#include "audio/converters.h"

#include <bit>
#include <cmath>
#include <cstdio>
#include <limits>

namespace clatterbox {

float convert_f32(float x) noexcept {
    return x;
}

std::int16_t convert_i16(float x) noexcept {
    if (std::isnan(x)) {
        return 0;
    }
    // -1..1 to -32767..32767 in single precision; only values below -1 reach -32768.
    float v = x * 32767.0f;
    if (v < -32768.0f) {
        v = -32768.0f;
    } else if (v > 32767.0f) {
        v = 32767.0f;
    }
    return static_cast<std::int16_t>(v);  // truncates toward zero
}

std::int32_t convert_i32(float x) noexcept {
    if (std::isnan(x)) {
        return 0;
    }
    // In double: a float cannot hold 2147483647 exactly, a double can.
    double v = static_cast<double>(x) * 2147483647.0;
    if (v < -2147483648.0) {
        v = -2147483648.0;
    } else if (v > 2147483647.0) {
        v = 2147483647.0;
    }
    return static_cast<std::int32_t>(v);
}

std::uint16_t convert_u16(float x) noexcept {
    if (std::isnan(x)) {
        return 0;
    }
    // -1..1 to 0..65535, in this order, in single precision.
    float v = ((x + 1.0f) * 0.5f) * 65535.0f;
    if (v < 0.0f) {
        v = 0.0f;
    } else if (v > 65535.0f) {
        v = 65535.0f;
    }
    return static_cast<std::uint16_t>(v);
}

DeviceFormat describe_sdl_format(std::uint16_t sdl_format) {
    // SDL_AudioFormat bits: 0-7 bit size, 8 float, 12 big-endian, 15 signed.
    const unsigned bits = sdl_format & 0xFFu;
    const bool is_float = (sdl_format & 0x100u) != 0;
    const bool big_endian = (sdl_format & 0x1000u) != 0;
    const bool is_signed = (sdl_format & 0x8000u) != 0;
    constexpr bool NATIVE_BIG = std::endian::native == std::endian::big;

    // The name is printed into a buffer and the string made from it once: GCC 12 at -O3 reports
    // false -Wrestrict errors for literals assigned to or put in front of a std::string here.
    char name[32];
    if (sdl_format == 0) {
        // SDL 2 has no constant for 24-bit samples: its PulseAudio, PipeWire and WASAPI backends
        // report a device in packed 24-bit or 24-in-32-bit PCM as format 0, which would read
        // "U0". Those are by far the devices that end up here.
        return DeviceFormat{SampleFormat::Unsupported, std::string("I24")};
    }
    if (bits == 0) {
        // Flags without a sample size: nothing SDL 2 defines. Say so rather than print "I0".
        std::snprintf(name, sizeof name, "unknown to SDL, 0x%04X", unsigned{sdl_format});
        return DeviceFormat{SampleFormat::Unsupported, std::string(name)};
    }
    const bool other_order = bits > 8 && big_endian != NATIVE_BIG;
    std::snprintf(name, sizeof name, "%c%u%s",
                  is_float    ? 'F'
                  : is_signed ? 'I'
                              : 'U',
                  bits,
                  !other_order ? ""
                  : NATIVE_BIG ? "LE"
                               : "BE");
    DeviceFormat out{SampleFormat::Unsupported, std::string(name)};
    if (other_order) {
        return out;
    }
    if (is_float && bits == 32) {
        out.format = SampleFormat::F32;
    } else if (!is_float && is_signed && bits == 16) {
        out.format = SampleFormat::I16;
    } else if (!is_float && is_signed && bits == 32) {
        out.format = SampleFormat::I32;
    } else if (!is_float && !is_signed && bits == 16) {
        out.format = SampleFormat::U16;
    }
    return out;
}

std::string unsupported_format_reason(const std::string& name) {
    return "unsupported sample format " + name;
}

}  // namespace clatterbox
