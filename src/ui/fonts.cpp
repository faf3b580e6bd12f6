// Finds the window's fonts on the system and bakes them into the ImGui atlas at the sizes the
// panels draw with; anything missing falls back to ImGui's built-in font.
#include "ui/fonts.h"

#include <imgui.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#ifndef _WIN32
#include <fontconfig/fontconfig.h>
#endif

namespace clatterbox {

struct Fonts {
    // Logical sizes, each with its font baked at that size times `scale`.
    std::vector<std::pair<float, ImFont*>> proportional;
    std::vector<std::pair<float, ImFont*>> mono;
    float scale = 1;
};

void FontsDeleter::operator()(Fonts* fonts) const {
    delete fonts;
}

namespace {

// 12 is the "KEY" label, 12.5 the body text (default font), 16 the paddle labels (15M at the
// default card width), the rest are the panels' stated sizes.
constexpr std::array<float, 7> PROPORTIONAL_SIZES{12.5f, 12.0f, 14.0f, 15.0f, 16.0f, 20.0f, 28.0f};
constexpr std::array<float, 2> MONO_SIZES{20.0f, 92.0f};

// The texts are ASCII plus the middle dot, the stop square and the play triangle; the pause sign
// comes from the symbol font. Static: the atlas keeps pointers to these until it is built.
const ImWchar TEXT_RANGES[] = {0x0020, 0x007E, 0x00B7, 0x00B7, 0x25A0, 0x25A0, 0x25B6, 0x25B6, 0};
constexpr float SYMBOL_SCALE = 1.45f;
const ImWchar SYMBOL_RANGES[] = {0x23F8, 0x23F8, 0x25A0, 0x25A0, 0x25B6, 0x25B6, 0};

struct FontFiles {
    std::optional<std::filesystem::path> sans;
    std::optional<std::filesystem::path> symbols;
    std::optional<std::filesystem::path> mono;
};

#ifndef _WIN32
// The file of the installed font whose family is exactly `family`. fontconfig always answers with
// its best substitute, so the family of the answer is checked.
std::optional<std::filesystem::path> find_font_file(const char* family) {
    FcPattern* pattern = FcPatternCreate();
    if (pattern == nullptr) {
        return std::nullopt;
    }
    FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(family));
    FcPatternAddInteger(pattern, FC_WEIGHT, FC_WEIGHT_REGULAR);
    FcPatternAddInteger(pattern, FC_SLANT, FC_SLANT_ROMAN);
    FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    FcResult result = FcResultNoMatch;
    FcPattern* match = FcFontMatch(nullptr, pattern, &result);
    FcPatternDestroy(pattern);
    if (match == nullptr) {
        return std::nullopt;
    }
    std::optional<std::filesystem::path> file;
    FcChar8* found_family = nullptr;
    FcChar8* found_file = nullptr;
    if (FcPatternGetString(match, FC_FAMILY, 0, &found_family) == FcResultMatch &&
        FcPatternGetString(match, FC_FILE, 0, &found_file) == FcResultMatch &&
        std::strcmp(reinterpret_cast<const char*>(found_family), family) == 0) {
        file = std::filesystem::path(reinterpret_cast<const char*>(found_file));
    }
    FcPatternDestroy(match);
    return file;
}

FontFiles find_font_files() {
    FontFiles files;
    if (FcInit() == FcFalse) {
        return files;
    }
    files.sans = find_font_file("DejaVu Sans");
    files.symbols = find_font_file("Noto Sans Symbols2");
    files.mono = find_font_file("DejaVu Sans Mono");
    return files;
}
#else
FontFiles find_font_files() {
    FontFiles files;
    const char* windir = std::getenv("WINDIR");
    const std::filesystem::path folder =
        std::filesystem::path(windir != nullptr ? windir : "C:\\Windows") / "Fonts";
    files.sans = folder / "segoeui.ttf";
    files.symbols = folder / "seguisym.ttf";
    files.mono = folder / "consola.ttf";
    return files;
}
#endif

// The whole file, or none when it cannot be read or is not a TrueType/OpenType font: ImGui asserts
// on files it cannot parse, so the magic is checked first.
std::optional<std::vector<char>> read_font_file(const std::optional<std::filesystem::path>& path) {
    if (!path) {
        return std::nullopt;
    }
    std::ifstream in(*path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.size() < 12 || bytes.size() > 64u * 1024u * 1024u) {
        return std::nullopt;
    }
    static constexpr std::array<std::array<unsigned char, 4>, 4> MAGICS{{
        {0x00, 0x01, 0x00, 0x00},
        {'O', 'T', 'T', 'O'},
        {'t', 'r', 'u', 'e'},
        {'t', 't', 'c', 'f'},
    }};
    for (const auto& magic : MAGICS) {
        if (std::memcmp(bytes.data(), magic.data(), magic.size()) == 0) {
            return bytes;
        }
    }
    return std::nullopt;
}

// Adds one size of a font, in pixels; the atlas takes a copy of the bytes it owns and frees.
ImFont* add_font(ImFontAtlas& atlas, const std::vector<char>& bytes, float size,
                 const ImWchar* ranges, bool merge) {
    void* data = IM_ALLOC(bytes.size());
    std::memcpy(data, bytes.data(), bytes.size());
    ImFontConfig config;
    config.MergeMode = merge;
    config.FontDataOwnedByAtlas = true;
    // Large sizes gain nothing from horizontal oversampling and would triple the atlas.
    config.OversampleH = size >= 20.0f ? 1 : 2;
    config.OversampleV = 1;
    return atlas.AddFontFromMemoryTTF(data, static_cast<int>(bytes.size()), size, &config, ranges);
}

}  // namespace

ImFont* pick_font(const Fonts* fonts, FontFace face, float size) {
    if (fonts != nullptr) {
        const auto& list = face == FontFace::Mono ? fonts->mono : fonts->proportional;
        ImFont* best = nullptr;
        float best_distance = 0;
        for (const auto& [baked, font] : list) {
            const float distance = std::fabs(baked - size);
            if (best == nullptr || distance < best_distance) {
                best = font;
                best_distance = distance;
            }
        }
        if (best != nullptr) {
            return best;
        }
    }
    return ImGui::GetFont();
}

FontsPtr load_fonts(ImFontAtlas& atlas, float scale) {
    FontsPtr fonts(new Fonts);
    rebake_fonts(*fonts, atlas, scale);
    return fonts;
}

void rebake_fonts(Fonts& fonts, ImFontAtlas& atlas, float scale) {
    atlas.Clear();
    fonts = Fonts{};
    fonts.scale = scale;
    // Everything is drawn in logical points: a font baked at size × scale draws at size.
    ImGui::GetIO().FontGlobalScale = 1.0f / scale;
    const FontFiles files = find_font_files();
    const auto sans = read_font_file(files.sans);
    const auto symbols = read_font_file(files.symbols);
    const auto mono = read_font_file(files.mono);
    if (!sans) {
        // The built-in font becomes the default and every proportional size falls back to it.
        ImFontConfig config;
        config.SizePixels = 13.0f * scale;
        atlas.AddFontDefault(&config);
    } else {
        // The first font added is ImGui's default: 12.5 comes first in PROPORTIONAL_SIZES.
        for (const float size : PROPORTIONAL_SIZES) {
            ImFont* font = add_font(atlas, *sans, size * scale, TEXT_RANGES, false);
            if (font != nullptr && symbols) {
                // The symbol font draws its pause sign small beside DejaVu's ■ and ▶: merge
                // it larger so the three button signs match.
                add_font(atlas, *symbols, size * scale * SYMBOL_SCALE, SYMBOL_RANGES, true);
            }
            if (font != nullptr) {
                fonts.proportional.emplace_back(size, font);
            }
        }
    }
    if (mono) {
        for (const float size : MONO_SIZES) {
            if (ImFont* font = add_font(atlas, *mono, size * scale, TEXT_RANGES, false)) {
                fonts.mono.emplace_back(size, font);
            }
        }
    }
}

float fonts_scale(const Fonts* fonts) {
    return fonts != nullptr ? fonts->scale : 1.0f;
}

}  // namespace clatterbox
