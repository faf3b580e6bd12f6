// The damage tracker: each tile's fingerprint of the triangles drawn over it, the tiles whose
// fingerprint moved merged into a few rectangles, and clip rectangles cut to one of them.
#include "window/damage.h"

#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>

namespace clatterbox {

namespace {

constexpr std::uint64_t EMPTY_TILE = 0x9E3779B97F4A7C15ull;

// Order matters: a tile's fingerprint is the sequence of what was drawn over it, so that the same
// triangles in another order (one drawn over the other) count as a change.
std::uint64_t mix(std::uint64_t h, std::uint64_t word) {
    h ^= word;
    h *= 0xFF51AFD7ED558CCDull;
    h ^= h >> 32;
    return h;
}

std::uint64_t mix_bytes(std::uint64_t h, const void* bytes, std::size_t size) {
    const auto* p = static_cast<const unsigned char*>(bytes);
    std::size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        std::uint64_t word;
        std::memcpy(&word, p + i, 8);
        h = mix(h, word);
    }
    std::uint64_t tail = 0;
    if (size > i) {
        std::memcpy(&tail, p + i, size - i);
    }
    return mix(h, tail ^ (static_cast<std::uint64_t>(size) << 56));
}

// A triangle's fingerprint within its command's: every byte of its three vertices, each word
// multiplied by a constant of its own (so that the same words in other places differ) and the
// products combined, then mixed once. The products do not wait for each other, which a chain of
// mixes would: this runs for every triangle of every picture.
std::uint64_t triangle_fingerprint(std::uint64_t command, const ImDrawVert& a, const ImDrawVert& b,
                                   const ImDrawVert& c) {
    static_assert(sizeof(ImDrawVert) == 20, "pos, uv and col");
    constexpr std::uint64_t K[9] = {
        0x9E3779B97F4A7C15ull, 0xC2B2AE3D27D4EB4Full, 0x165667B19E3779F9ull,
        0xD6E8FEB86659FD93ull, 0xFF51AFD7ED558CCDull, 0xC4CEB9FE1A85EC53ull,
        0x94D049BB133111EBull, 0xBF58476D1CE4E5B9ull, 0x2545F4914F6CDD1Dull};
    std::uint64_t w[9];
    const ImDrawVert* v[3] = {&a, &b, &c};
    for (int i = 0; i < 3; ++i) {
        std::memcpy(&w[3 * i], &v[i]->pos, 8);
        std::memcpy(&w[3 * i + 1], &v[i]->uv, 8);
        w[3 * i + 2] = v[i]->col;
    }
    // Multiplying by an odd constant loses nothing: one word changed always changes its product.
    std::uint64_t h = command;
    for (int i = 0; i < 9; ++i) {
        h ^= (w[i] + K[i]) * (K[8 - i] | 1);
    }
    return mix(h, 0);
}

// A box of whole pixels, [x0, x1) x [y0, y1).
struct Box {
    int x0 = 0;
    int y0 = 0;
    int x1 = 0;
    int y1 = 0;

    bool empty() const { return x1 <= x0 || y1 <= y0; }
    long long area() const { return static_cast<long long>(x1 - x0) * (y1 - y0); }
    bool overlaps(const Box& o) const { return x0 < o.x1 && o.x0 < x1 && y0 < o.y1 && o.y0 < y1; }
    bool contains(const Box& o) const {
        return x0 <= o.x0 && y0 <= o.y0 && o.x1 <= x1 && o.y1 <= y1;
    }
    Box joined(const Box& o) const {
        return Box{std::min(x0, o.x0), std::min(y0, o.y0), std::max(x1, o.x1), std::max(y1, o.y1)};
    }
    Box cut(const Box& o) const {
        return Box{std::max(x0, o.x0), std::max(y0, o.y0), std::min(x1, o.x1), std::min(y1, o.y1)};
    }
};

// Every pixel a renderer can touch inside the float rectangle: a pixel is drawn when its centre
// is inside a triangle, and a scissor of truncated coordinates lies within the rounded-out box.
Box pixel_box(float x0, float y0, float x1, float y1, int width, int height) {
    auto lo = [](float v, int limit) {
        return static_cast<int>(std::clamp(std::floor(v), 0.0f, static_cast<float>(limit)));
    };
    auto hi = [](float v, int limit) {
        return static_cast<int>(std::clamp(std::ceil(v), 0.0f, static_cast<float>(limit)));
    };
    return Box{lo(x0, width), lo(y0, height), hi(x1, width), hi(y1, height)};
}

bool whole(float v) {
    return std::floor(v) == v;
}

// Rectangles merged until no two overlap: a join can reach over a third rectangle.
void join_overlapping(std::vector<Box>& boxes) {
    bool joined = true;
    while (joined) {
        joined = false;
        for (std::size_t i = 0; i < boxes.size() && !joined; ++i) {
            for (std::size_t j = i + 1; j < boxes.size(); ++j) {
                if (boxes[i].overlaps(boxes[j])) {
                    boxes[i] = boxes[i].joined(boxes[j]);
                    boxes.erase(boxes.begin() + static_cast<std::ptrdiff_t>(j));
                    joined = true;
                    break;
                }
            }
        }
    }
}

// Rectangles of tiles from each row's runs of `changed` tiles, a run stacked onto the one above
// when it spans the same columns. With `bands`, each row's changed tiles count as one run from the
// first to the last, which bounds the count by the rows.
std::vector<Box> tile_runs(const std::vector<std::uint8_t>& changed, int cols, int rows,
                           bool bands) {
    std::vector<Box> boxes;
    std::vector<std::size_t> open;  // boxes that end on the row above
    std::vector<std::size_t> now;
    for (int r = 0; r < rows; ++r) {
        now.clear();
        const std::uint8_t* row = changed.data() + static_cast<std::size_t>(r) * cols;
        int c = 0;
        while (c < cols) {
            if (row[c] == 0) {
                ++c;
                continue;
            }
            int end = c + 1;
            if (bands) {
                for (int k = cols; k > c; --k) {
                    if (row[k - 1] != 0) {
                        end = k;
                        break;
                    }
                }
            } else {
                while (end < cols && row[end] != 0) {
                    ++end;
                }
            }
            const auto above = std::find_if(open.begin(), open.end(), [&](std::size_t i) {
                return boxes[i].x0 == c && boxes[i].x1 == end;
            });
            if (above != open.end()) {
                boxes[*above].y1 = r + 1;
                now.push_back(*above);
            } else {
                boxes.push_back(Box{c, r, end, r + 1});
                now.push_back(boxes.size() - 1);
            }
            c = end;
        }
        open.swap(now);
    }
    return boxes;
}

// Joins the pair that adds the least area until at most `limit` are left, none overlapping.
void merge_down(std::vector<Box>& boxes, std::size_t limit) {
    while (boxes.size() > limit) {
        std::size_t best_i = 0;
        std::size_t best_j = 1;
        long long best = std::numeric_limits<long long>::max();
        for (std::size_t i = 0; i < boxes.size(); ++i) {
            for (std::size_t j = i + 1; j < boxes.size(); ++j) {
                const long long added =
                    boxes[i].joined(boxes[j]).area() - boxes[i].area() - boxes[j].area();
                if (added < best) {
                    best = added;
                    best_i = i;
                    best_j = j;
                }
            }
        }
        boxes[best_i] = boxes[best_i].joined(boxes[best_j]);
        boxes.erase(boxes.begin() + static_cast<std::ptrdiff_t>(best_j));
        join_overlapping(boxes);
    }
}

}  // namespace

const std::vector<PixelRect>& Damage::update(const ImDrawData& data, int width, int height) {
    rects_.clear();
    if (width <= 0 || height <= 0) {
        have_last_ = false;
        return rects_;
    }
    const int cols = (width + TILE - 1) / TILE;
    const int rows = (height + TILE - 1) / TILE;
    const bool whole_frame = !have_last_ || width != width_ || height != height_;
    next_.assign(static_cast<std::size_t>(cols) * rows, EMPTY_TILE);
    fractional_clips_.clear();
    bool unknown_drawing = false;
    box_lists_.clear();
    std::size_t triangles = 0;
    for (int l = 0; l < data.CmdListsCount; ++l) {
        box_lists_.push_back(triangles);
        triangles += static_cast<std::size_t>(data.CmdLists[l]->IdxBuffer.Size / 3);
    }
    boxes_.assign(triangles * 4, 0);

    const ImVec2 offset = data.DisplayPos;
    const ImVec2 scale = data.FramebufferScale;
    for (int l = 0; l < data.CmdListsCount; ++l) {
        const ImDrawList& list = *data.CmdLists[l];
        for (const ImDrawCmd& cmd : list.CmdBuffer) {
            if (cmd.UserCallback != nullptr) {
                // Resetting the render state draws nothing; any other callback draws what
                // nobody here can see.
                if (cmd.UserCallback != ImDrawCallback_ResetRenderState) {
                    unknown_drawing = true;
                }
                continue;
            }
            const float cx0 = (cmd.ClipRect.x - offset.x) * scale.x;
            const float cy0 = (cmd.ClipRect.y - offset.y) * scale.y;
            const float cx1 = (cmd.ClipRect.z - offset.x) * scale.x;
            const float cy1 = (cmd.ClipRect.w - offset.y) * scale.y;
            // Renderers skip such a command.
            if (cx1 <= cx0 || cy1 <= cy0) {
                continue;
            }
            const Box clip = pixel_box(cx0, cy0, cx1, cy1, width, height);
            if (clip.empty()) {
                continue;
            }
            std::uint64_t command =
                mix(EMPTY_TILE, reinterpret_cast<std::uintptr_t>(cmd.TextureId));
            command = mix_bytes(command, &cmd.ClipRect, sizeof cmd.ClipRect);
            bool drew = false;
            const ImDrawIdx* idx = list.IdxBuffer.Data + cmd.IdxOffset;
            const ImDrawVert* vtx = list.VtxBuffer.Data + cmd.VtxOffset;
            int* box =
                boxes_.data() + (box_lists_[static_cast<std::size_t>(l)] + cmd.IdxOffset / 3) * 4;
            for (unsigned int e = 0; e + 3 <= cmd.ElemCount; e += 3, box += 4) {
                const ImDrawVert& a = vtx[idx[e]];
                const ImDrawVert& b = vtx[idx[e + 1]];
                const ImDrawVert& c = vtx[idx[e + 2]];
                auto fx = [&](float x) { return (x - offset.x) * scale.x; };
                auto fy = [&](float y) { return (y - offset.y) * scale.y; };
                const Box drawn =
                    pixel_box(fx(std::min({a.pos.x, b.pos.x, c.pos.x})),
                              fy(std::min({a.pos.y, b.pos.y, c.pos.y})),
                              fx(std::max({a.pos.x, b.pos.x, c.pos.x})),
                              fy(std::max({a.pos.y, b.pos.y, c.pos.y})), width, height)
                        .cut(clip);
                if (drawn.empty()) {
                    continue;
                }
                box[0] = drawn.x0;
                box[1] = drawn.y0;
                box[2] = drawn.x1;
                box[3] = drawn.y1;
                drew = true;
                const std::uint64_t triangle = triangle_fingerprint(command, a, b, c);
                const int tx1 = (drawn.x1 - 1) / TILE;
                const int ty1 = (drawn.y1 - 1) / TILE;
                for (int ty = drawn.y0 / TILE; ty <= ty1; ++ty) {
                    std::uint64_t* row = next_.data() + static_cast<std::size_t>(ty) * cols;
                    for (int tx = drawn.x0 / TILE; tx <= tx1; ++tx) {
                        row[tx] = mix(row[tx], triangle);
                    }
                }
            }
            if (drew && !(whole(cx0) && whole(cy0) && whole(cx1) && whole(cy1))) {
                if (fractional_clips_.empty() ||
                    !(fractional_clips_.back() ==
                      PixelRect{clip.x0, clip.y0, clip.x1 - clip.x0, clip.y1 - clip.y0})) {
                    fractional_clips_.push_back(
                        PixelRect{clip.x0, clip.y0, clip.x1 - clip.x0, clip.y1 - clip.y0});
                }
            }
        }
    }

    std::vector<Box> boxes;
    if (whole_frame || unknown_drawing) {
        boxes.push_back(Box{0, 0, cols, rows});
    } else {
        changed_.assign(next_.size(), 0);
        bool any = false;
        for (std::size_t i = 0; i < next_.size(); ++i) {
            if (next_[i] != tiles_[i]) {
                changed_[i] = 1;
                any = true;
            }
        }
        if (any) {
            boxes = tile_runs(changed_, cols, rows, false);
            if (boxes.size() > 4 * static_cast<std::size_t>(MAX_RECTS)) {
                boxes = tile_runs(changed_, cols, rows, true);
            }
            merge_down(boxes, MAX_RECTS);
        }
    }
    tiles_.swap(next_);
    width_ = width;
    height_ = height;
    have_last_ = true;

    // Tiles to pixels, the last column and row cut to the framebuffer.
    const Box frame{0, 0, width, height};
    for (Box& box : boxes) {
        box = Box{box.x0 * TILE, box.y0 * TILE, box.x1 * TILE, box.y1 * TILE}.cut(frame);
    }
    // A clip rectangle with an edge between pixels is scissored by each renderer in its own way
    // (truncating its corners, or its corner and its size): cut there, it could lose a pixel row
    // or column that the whole picture has. A rectangle that reaches into such a clip rectangle
    // takes all of it, so the clip rectangle is never cut.
    bool grew = !fractional_clips_.empty() && !boxes.empty();
    while (grew) {
        grew = false;
        for (Box& box : boxes) {
            for (const PixelRect& r : fractional_clips_) {
                const Box clip{r.x, r.y, r.x + r.width, r.y + r.height};
                if (box.overlaps(clip) && !box.contains(clip)) {
                    box = box.joined(clip);
                    grew = true;
                }
            }
        }
        if (grew) {
            join_overlapping(boxes);
        }
    }
    for (const Box& box : boxes) {
        rects_.push_back(PixelRect{box.x0, box.y0, box.x1 - box.x0, box.y1 - box.y0});
    }
    return rects_;
}

void Damage::forget() noexcept {
    have_last_ = false;
}

namespace {

// Every command's clip rectangle, x1 y1 x2 y2, list by list.
std::vector<float> saved_clips(const ImDrawData& data) {
    std::vector<float> saved;
    for (int l = 0; l < data.CmdListsCount; ++l) {
        for (const ImDrawCmd& cmd : data.CmdLists[l]->CmdBuffer) {
            const ImVec4& clip = cmd.ClipRect;
            saved.insert(saved.end(), {clip.x, clip.y, clip.z, clip.w});
        }
    }
    return saved;
}

void restore_clips(ImDrawData& data, const std::vector<float>& saved) {
    std::size_t i = 0;
    for (int l = 0; l < data.CmdListsCount; ++l) {
        for (ImDrawCmd& cmd : data.CmdLists[l]->CmdBuffer) {
            cmd.ClipRect = ImVec4(saved[i], saved[i + 1], saved[i + 2], saved[i + 3]);
            i += 4;
        }
    }
}

// Each triangle's box of the pixels it can touch in a framebuffer of `width` x `height`, x0 y0 x1
// y1 into `boxes` in index order: every pixel whose centre it may cover lies in its rounded-out
// box.
void measure_triangles(const ImDrawList& list, ImVec2 offset, ImVec2 scale, int width, int height,
                       int* boxes) {
    for (const ImDrawCmd& cmd : list.CmdBuffer) {
        if (cmd.UserCallback != nullptr) {
            continue;
        }
        const ImDrawIdx* idx = list.IdxBuffer.Data + cmd.IdxOffset;
        const ImDrawVert* vtx = list.VtxBuffer.Data + cmd.VtxOffset;
        int* box = boxes + static_cast<std::size_t>(cmd.IdxOffset / 3) * 4;
        for (unsigned int e = 0; e + 3 <= cmd.ElemCount; e += 3, box += 4) {
            const ImVec2 a = vtx[idx[e]].pos;
            const ImVec2 b = vtx[idx[e + 1]].pos;
            const ImVec2 c = vtx[idx[e + 2]].pos;
            const Box drawn =
                pixel_box((std::min({a.x, b.x, c.x}) - offset.x) * scale.x,
                          (std::min({a.y, b.y, c.y}) - offset.y) * scale.y,
                          (std::max({a.x, b.x, c.x}) - offset.x) * scale.x,
                          (std::max({a.y, b.y, c.y}) - offset.y) * scale.y, width, height);
            box[0] = drawn.x0;
            box[1] = drawn.y0;
            box[2] = drawn.x1;
            box[3] = drawn.y1;
        }
    }
}

}  // namespace

CutToRects::CutToRects() : data_(std::make_unique<ImDrawData>()) {}

CutToRects::~CutToRects() = default;

ImDrawData& CutToRects::cut(const ImDrawData& data, const std::vector<PixelRect>& rects,
                            const Damage* measured) {
    ImDrawData& out = *data_;
    out.Clear();
    out.Valid = data.Valid;
    out.DisplayPos = data.DisplayPos;
    out.DisplaySize = data.DisplaySize;
    out.FramebufferScale = data.FramebufferScale;
    drawn_.clear();
    if (rects.empty()) {
        return out;
    }
    const ImVec2 offset = data.DisplayPos;
    const ImVec2 scale = data.FramebufferScale;
    // The framebuffer's extent as far as the rectangles go: the pixel boxes are held inside it.
    int width = 0;
    int height = 0;
    for (const PixelRect& rect : rects) {
        width = std::max(width, rect.x + rect.width);
        height = std::max(height, rect.y + rect.height);
    }
    for (int l = 0; l < data.CmdListsCount; ++l) {
        const ImDrawList& list = *data.CmdLists[l];
        if (lists_.size() <= drawn_.size()) {
            lists_.push_back(std::make_unique<ImDrawList>(list._Data));
        }
        ImDrawList& to = *lists_[drawn_.size()];
        to.CmdBuffer.resize(0);
        to.IdxBuffer.resize(0);

        // Each triangle's pixels, once for all the rectangles: every pixel whose centre it may
        // cover lies in its rounded-out box. Measured already by the Damage that gave the
        // rectangles, if any.
        const int* boxes = nullptr;
        if (measured != nullptr) {
            boxes = measured->triangle_boxes(l);
        } else {
            boxes_.resize(static_cast<std::size_t>(list.IdxBuffer.Size / 3 + 1) * 4);
            measure_triangles(list, offset, scale, width, height, boxes_.data());
            boxes = boxes_.data();
        }

        bool draws = false;
        for (const PixelRect& rect : rects) {
            const Box pixels{rect.x, rect.y, rect.x + rect.width, rect.y + rect.height};
            // The rectangle in the draw data's own coordinates (the same as pixels once
            // converted).
            const float x0 = static_cast<float>(rect.x) / scale.x + offset.x;
            const float y0 = static_cast<float>(rect.y) / scale.y + offset.y;
            const float x1 = static_cast<float>(rect.x + rect.width) / scale.x + offset.x;
            const float y1 = static_cast<float>(rect.y + rect.height) / scale.y + offset.y;
            for (const ImDrawCmd& cmd : list.CmdBuffer) {
                if (cmd.UserCallback != nullptr) {
                    to.CmdBuffer.push_back(cmd);
                    // Resetting the render state draws nothing; any other callback may.
                    draws = draws || cmd.UserCallback != ImDrawCallback_ResetRenderState;
                    continue;
                }
                const ImVec4 clip(std::max(cmd.ClipRect.x, x0), std::max(cmd.ClipRect.y, y0),
                                  std::min(cmd.ClipRect.z, x1), std::min(cmd.ClipRect.w, y1));
                if (clip.z <= clip.x || clip.w <= clip.y) {
                    continue;
                }
                ImDrawCmd part = cmd;
                part.ClipRect = clip;
                part.IdxOffset = static_cast<unsigned int>(to.IdxBuffer.Size);
                part.ElemCount = 0;
                const ImDrawIdx* idx = list.IdxBuffer.Data + cmd.IdxOffset;
                const int* box = boxes + static_cast<std::size_t>(cmd.IdxOffset / 3) * 4;
                for (unsigned int e = 0; e + 3 <= cmd.ElemCount; e += 3, box += 4) {
                    if (!pixels.overlaps(Box{box[0], box[1], box[2], box[3]})) {
                        continue;
                    }
                    to.IdxBuffer.push_back(idx[e]);
                    to.IdxBuffer.push_back(idx[e + 1]);
                    to.IdxBuffer.push_back(idx[e + 2]);
                    part.ElemCount += 3;
                }
                if (part.ElemCount > 0) {
                    to.CmdBuffer.push_back(part);
                    draws = true;
                }
            }
        }
        if (!draws) {
            continue;
        }
        // The vertices as they are: the indices kept still point at them.
        to.VtxBuffer.resize(list.VtxBuffer.Size);
        std::memcpy(to.VtxBuffer.Data, list.VtxBuffer.Data,
                    sizeof(ImDrawVert) * static_cast<std::size_t>(list.VtxBuffer.Size));
        out.TotalVtxCount += to.VtxBuffer.Size;
        out.TotalIdxCount += to.IdxBuffer.Size;
        drawn_.push_back(&to);
    }
    out.CmdLists = drawn_.data();
    out.CmdListsCount = static_cast<int>(drawn_.size());
    return out;
}

ClipsOnScissorPixels::ClipsOnScissorPixels(ImDrawData& data, int width, int height,
                                           ScissorRule rule)
    : data_(data), saved_(saved_clips(data)) {
    const ImVec2 offset = data.DisplayPos;
    const float full_width = static_cast<float>(width);
    const float full_height = static_cast<float>(height);
    for (int l = 0; l < data.CmdListsCount; ++l) {
        for (ImDrawCmd& cmd : data.CmdLists[l]->CmdBuffer) {
            ImVec4& clip = cmd.ClipRect;
            float x0 = clip.x - offset.x;
            float y0 = clip.y - offset.y;
            float x1 = clip.z - offset.x;
            float y1 = clip.w - offset.y;
            if (rule == ScissorRule::ClampedCornerAndSize) {
                x0 = std::max(x0, 0.0f);
                y0 = std::max(y0, 0.0f);
                x1 = std::min(x1, full_width);
                y1 = std::min(y1, full_height);
            }
            if (x1 <= x0 || y1 <= y0) {
                continue;  // skipped by the renderer as it stands
            }
            int left = static_cast<int>(x0);
            int top = static_cast<int>(y0);
            int right = static_cast<int>(x1);
            int bottom = static_cast<int>(y1);
            if (rule == ScissorRule::ClampedCornerAndSize) {
                right = left + static_cast<int>(x1 - x0);
                bottom = top + static_cast<int>(y1 - y0);
            } else if (rule == ScissorRule::BottomCornerAndSize) {
                right = left + static_cast<int>(x1 - x0);
                bottom = height - static_cast<int>(full_height - y1);
                top = bottom - static_cast<int>(y1 - y0);
            }
            clip =
                ImVec4(static_cast<float>(left) + offset.x, static_cast<float>(top) + offset.y,
                       static_cast<float>(right) + offset.x, static_cast<float>(bottom) + offset.y);
        }
    }
}

ClipsOnScissorPixels::~ClipsOnScissorPixels() {
    restore_clips(data_, saved_);
}

}  // namespace clatterbox
