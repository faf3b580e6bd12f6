// What a new frame changes on screen: the framebuffer cut into square tiles, each tile given a
// fingerprint of everything drawn over it, so that a display redraws only the tiles whose
// fingerprint moved and keeps the rest of the last picture. No window, no GPU.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

struct ImDrawData;
struct ImDrawList;

namespace clatterbox {

// A rectangle of framebuffer pixels, origin at the top left (as the draw data's coordinates).
struct PixelRect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;

    friend bool operator==(const PixelRect&, const PixelRect&) = default;
};

class Damage {
  public:
    // Tile side in pixels. Measured under llvmpipe while sending: 16 redraws a third fewer pixels
    // than 32 around a key edge's changes (lamp, lever, tape cell) and costs 7 % less CPU in all;
    // 8 redraws fewer still but saves nothing more.
    static constexpr int TILE = 16;
    // At most this many rectangles come back; more changed regions are merged.
    static constexpr int MAX_RECTS = 8;

    // The rectangles of a `width` x `height` framebuffer whose pixels can differ between `data`
    // (already in framebuffer pixels) and the frame last given: the whole framebuffer for the
    // first frame, after a change of size and after `forget`; none when nothing drawn changed.
    // Every pixel outside them is the same in both frames. The rectangles do not overlap.
    const std::vector<PixelRect>& update(const ImDrawData& data, int width, int height);

    // The next update covers the whole framebuffer (the kept picture was lost, or the textures
    // it was drawn with changed, as a rebuilt font atlas does).
    void forget() noexcept;

    // After an update, for draw list `list` of the data it was given: each triangle's box of the
    // pixels it can touch, x0 y0 x1 y1 in index order (cut to its clip rectangle, empty where it
    // draws nothing), for CutToRects to cut the same data without measuring it again.
    const int* triangle_boxes(int list) const noexcept {
        return boxes_.data() + box_lists_[static_cast<std::size_t>(list)] * 4;
    }

  private:
    int width_ = 0;
    int height_ = 0;
    bool have_last_ = false;
    std::vector<std::uint64_t> tiles_;  // one fingerprint a tile, row by row
    std::vector<std::uint64_t> next_;
    std::vector<std::uint8_t> changed_;        // one a tile: its fingerprint moved
    std::vector<PixelRect> fractional_clips_;  // drawn clip rectangles with an edge between pixels
    std::vector<PixelRect> rects_;
    std::vector<int> boxes_;              // triangle_boxes, all the lists one after the other
    std::vector<std::size_t> box_lists_;  // each list's first triangle in boxes_
};

// How a renderer turns a clip rectangle into its scissor of whole pixels.
enum class ScissorRule {
    // ImGui's OpenGL 3 renderer: the left edge, the bottom edge counted from the framebuffer's
    // bottom and the size truncated.
    BottomCornerAndSize,
    // ImGui's Vulkan renderer: the rectangle first held inside the framebuffer, then its top-left
    // corner and its size truncated.
    ClampedCornerAndSize,
    // ImGui's Direct3D 11 renderer: both corners truncated.
    Corners,
};

// Every clip rectangle in `data` (in framebuffer pixels) put on the whole pixels its renderer's
// scissor takes from it (`rule`), for as long as this lives: the picture is the same, and Damage
// never meets a clip rectangle between pixels (at a scale such as 1.5), which it would have to
// redraw whole. Put back as it was when this ends.
class ClipsOnScissorPixels {
  public:
    ClipsOnScissorPixels(ImDrawData& data, int width, int height, ScissorRule rule);
    ~ClipsOnScissorPixels();
    ClipsOnScissorPixels(const ClipsOnScissorPixels&) = delete;
    ClipsOnScissorPixels& operator=(const ClipsOnScissorPixels&) = delete;

  private:
    ImDrawData& data_;
    std::vector<float> saved_;  // x1 y1 x2 y2 of each command, list by list
};

// The frame's draw data cut to the rectangles a display redraws, for its renderer to draw in one
// pass: each command once for each rectangle it reaches, its clip rectangle cut to that rectangle
// and with only the triangles that can touch a pixel of it. Inside the rectangles the renderer
// draws the same pixels as from the whole draw data (the rectangles do not overlap, and each
// keeps the order of what is drawn over it); outside them it draws nothing, and it spends nothing
// on the triangles there, which under a software renderer cost as much as the pixels do.
class CutToRects {
  public:
    // `data` in framebuffer pixels, its clip rectangles on whole pixels (ClipsOnScissorPixels),
    // as Damage::update was given it; `rects` from that update, and `measured` that Damage, whose
    // triangle boxes are then used (none: measured here). The result lives in this object and
    // holds until the next cut; `data` is not changed. With no rectangles it draws nothing.
    ImDrawData& cut(const ImDrawData& data, const std::vector<PixelRect>& rects,
                    const Damage* measured = nullptr);

    CutToRects();
    ~CutToRects();
    CutToRects(const CutToRects&) = delete;
    CutToRects& operator=(const CutToRects&) = delete;

  private:
    std::unique_ptr<ImDrawData> data_;
    std::vector<std::unique_ptr<ImDrawList>> lists_;  // kept from cut to cut, with their memory
    std::vector<ImDrawList*> drawn_;                  // the lists that draw anything this time
    std::vector<int> boxes_;                          // x0 y0 x1 y1 of each triangle of a list
};

}  // namespace clatterbox
