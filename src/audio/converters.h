// The device side of the sound stream without SDL: the four sample converters and the naming of
// device formats.
#pragma once

#include <cstdint>
#include <string>

namespace clatterbox {

// One sequencer sample (nominally -1..1) to one device sample. Plain, allocation-free, any thread.
float convert_f32(float x) noexcept;         // unchanged, no clipping
std::int16_t convert_i16(float x) noexcept;  // x * 32767 (float), clamped, truncated; NaN -> 0
std::int32_t convert_i32(
    float x) noexcept;  // x * 2147483647 (double), clamped, truncated; NaN -> 0
std::uint16_t convert_u16(float x) noexcept;  // (x + 1) * 0.5 * 65535 (float), clamped; NaN -> 0

// The formats the stream can play; everything else is Unsupported.
enum class SampleFormat { F32, I16, I32, U16, Unsupported };

// A device format as SDL describes it (an SDL_AudioFormat: bit size, float, signed and big-endian
// flags), with the name the sound status uses. Native-endian formats are "F32", "I16", "I32",
// "U16", "U8", "I8", "I24" and so on; formats of the other byte order carry a suffix, "BE" on a
// little-endian machine ("I16BE") and "LE" on a big-endian one. Only the native F32, I16, I32 and
// U16 are supported; 8-bit formats have no byte order and never carry a suffix. SDL's format 0,
// which its backends report for 24-bit devices, is named "I24"; any other value without a sample
// size is "unknown to SDL, 0x{hex}".
struct DeviceFormat {
    SampleFormat format = SampleFormat::Unsupported;
    std::string name;
};
DeviceFormat describe_sdl_format(std::uint16_t sdl_format);

// "unsupported sample format {name}"
std::string unsupported_format_reason(const std::string& name);

}  // namespace clatterbox
