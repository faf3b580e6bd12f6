// The draw-data fingerprint: every byte a renderer reads from the frame's draw lists, mixed.
#include "window/fingerprint.h"

#include <imgui.h>

#include <cstddef>
#include <cstring>

namespace clatterbox {

std::uint64_t hash_draw_data(const ImDrawData& data) {
    // 64-bit multiply-xorshift over the raw buffers, word by word; the same bytes give the same
    // picture, and a 64-bit collision between two consecutive frames is not a practical concern.
    std::uint64_t h = 0x9E3779B97F4A7C15ull;
    auto mix = [&h](std::uint64_t word) {
        h ^= word;
        h *= 0xFF51AFD7ED558CCDull;
        h ^= h >> 32;
    };
    auto mix_bytes = [&mix](const void* bytes, std::size_t size) {
        const auto* p = static_cast<const unsigned char*>(bytes);
        std::size_t i = 0;
        for (; i + 8 <= size; i += 8) {
            std::uint64_t word;
            std::memcpy(&word, p + i, 8);
            mix(word);
        }
        std::uint64_t tail = 0;
        if (size > i) {
            std::memcpy(&tail, p + i, size - i);
        }
        mix(tail ^ (static_cast<std::uint64_t>(size) << 56));
    };
    mix_bytes(&data.DisplayPos, sizeof data.DisplayPos);
    mix_bytes(&data.DisplaySize, sizeof data.DisplaySize);
    mix_bytes(&data.FramebufferScale, sizeof data.FramebufferScale);
    mix(static_cast<std::uint64_t>(data.CmdListsCount));
    for (int l = 0; l < data.CmdListsCount; ++l) {
        const ImDrawList& list = *data.CmdLists[l];
        mix_bytes(list.VtxBuffer.Data,
                  sizeof(ImDrawVert) * static_cast<std::size_t>(list.VtxBuffer.Size));
        mix_bytes(list.IdxBuffer.Data,
                  sizeof(ImDrawIdx) * static_cast<std::size_t>(list.IdxBuffer.Size));
        for (const ImDrawCmd& cmd : list.CmdBuffer) {
            mix_bytes(&cmd.ClipRect, sizeof cmd.ClipRect);
            mix(reinterpret_cast<std::uintptr_t>(cmd.TextureId));
            mix(cmd.VtxOffset);
            mix(cmd.IdxOffset);
            mix(cmd.ElemCount);
            mix(reinterpret_cast<std::uintptr_t>(cmd.UserCallback));
        }
    }
    return h;
}

}  // namespace clatterbox
