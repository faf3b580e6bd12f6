// The four sample converters at their edge values and the naming of device formats.
#include "audio/converters.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace clatterbox {
namespace {

constexpr float NaN = std::numeric_limits<float>::quiet_NaN();
constexpr float INF = std::numeric_limits<float>::infinity();

TEST(Converters, I16) {
    struct Row {
        float x;
        std::int16_t want;
    };
    const Row rows[] = {
        {1.0f, 32767},      // full scale is 32767, not 32768
        {-1.0f, -32767},    // symmetric: -1 does not reach the most negative code
        {-2.0f, -32768},    // below -1 clips to the most negative code
        {0.99999f, 32766},  // truncated toward zero, not rounded
        {NaN, 0},          {0.0f, 0},      {-0.5f, -16383},  // -16383.5 truncates toward zero
        {5.0f, 32767},                                       // clipped
        {INF, 32767},      {-INF, -32768},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(convert_i16(r.x), r.want) << "x = " << r.x;
    }
}

TEST(Converters, U16) {
    struct Row {
        float x;
        std::uint16_t want;
    };
    const Row rows[] = {
        {-1.0f, 0},    {0.0f, 32767},  // 32767.5 truncates
        {1.0f, 65535}, {-3.0f, 0},     // clipped below
        {3.0f, 65535}, {NaN, 0},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(convert_u16(r.x), r.want) << "x = " << r.x;
    }
}

TEST(Converters, I32) {
    struct Row {
        float x;
        std::int32_t want;
    };
    const Row rows[] = {
        {0.5f, 1073741823},  // 1073741823.5 in double, truncated
        {1.0f, 2147483647},
        {3.0f, 2147483647},  // clipped
        {-1.0f, -2147483647},
        {-3.0f, std::numeric_limits<std::int32_t>::min()},
        {NaN, 0},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(convert_i32(r.x), r.want) << "x = " << r.x;
    }
}

TEST(Converters, F32PassesThroughUnclipped) {
    EXPECT_EQ(convert_f32(1.5f), 1.5f);
    EXPECT_EQ(convert_f32(-0.25f), -0.25f);
    EXPECT_TRUE(std::isnan(convert_f32(NaN)));
}

TEST(DeviceFormats, NamesAndSupport) {
    struct Row {
        std::uint16_t sdl;  // SDL_AudioFormat bits: size | float 0x100 | big-endian 0x1000 | signed
        SampleFormat format;
        const char* name;
    };
    const Row rows[] = {
        {0x8120, SampleFormat::F32, "F32"},  // AUDIO_F32LSB, native here
        {0x8010, SampleFormat::I16, "I16"},  // AUDIO_S16LSB
        {0x8020, SampleFormat::I32, "I32"},  // AUDIO_S32LSB
        {0x0010, SampleFormat::U16, "U16"},  // AUDIO_U16LSB
        {0x0008, SampleFormat::Unsupported, "U8"},
        {0x8008, SampleFormat::Unsupported, "I8"},
        {0x8018, SampleFormat::Unsupported, "I24"},    // a 24-bit device: no sound, named "I24"
        {0x9010, SampleFormat::Unsupported, "I16BE"},  // the other byte order
        {0x1010, SampleFormat::Unsupported, "U16BE"},
        {0x9020, SampleFormat::Unsupported, "I32BE"},
        {0x9120, SampleFormat::Unsupported, "F32BE"},
        {0x8140, SampleFormat::Unsupported, "F64"},
        {0x0000, SampleFormat::Unsupported, "I24"},  // what SDL reports for s24le and s24-32le
        {0x8000, SampleFormat::Unsupported, "unknown to SDL, 0x8000"},  // flags, no sample size
        {0x9100, SampleFormat::Unsupported, "unknown to SDL, 0x9100"},
    };
    for (const Row& r : rows) {
        const DeviceFormat f = describe_sdl_format(r.sdl);
        EXPECT_EQ(f.format, r.format) << r.name;
        EXPECT_EQ(f.name, r.name);
    }
    EXPECT_EQ(unsupported_format_reason("I24"), "unsupported sample format I24");
}

}  // namespace
}  // namespace clatterbox
