// The damage tracker over pairs of pictures drawn headless: what changed between two frames is
// inside the rectangles it gives, what stayed is left out, at most MAX_RECTS come back and none
// overlap; and clip rectangles cut to one of them come back as they were.
#include "window/damage.h"

#include <gtest/gtest.h>
#include <imgui.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <ostream>
#include <vector>

namespace clatterbox {

std::ostream& operator<<(std::ostream& out, const PixelRect& r) {
    return out << "{" << r.x << "," << r.y << " " << r.width << "x" << r.height << "}";
}

namespace {

constexpr int WIDTH = 400;
constexpr int HEIGHT = 300;
constexpr ImU32 RED = IM_COL32(255, 0, 0, 255);
constexpr ImU32 AMBER = IM_COL32(255, 184, 64, 255);
constexpr ImU32 GREY = IM_COL32(90, 90, 90, 255);

using Picture = std::function<void(ImDrawList&)>;

// A headless toolkit context whose frames draw a picture on the foreground list and give it to
// one damage tracker.
class DamageTest : public ::testing::Test {
  protected:
    DamageTest() {
        context_ = ImGui::CreateContext();
        ImGuiIO& io = ImGui::GetIO();
        io.IniFilename = nullptr;
        io.DeltaTime = 1.0f / 60.0f;
        unsigned char* pixels = nullptr;
        int w = 0;
        int h = 0;
        io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
    }
    ~DamageTest() override { ImGui::DestroyContext(context_); }

    // Draws `picture` in a frame of `width` x `height` and returns what the tracker says changed.
    std::vector<PixelRect> show(const Picture& picture, int width = WIDTH, int height = HEIGHT) {
        ImGui::GetIO().DisplaySize = ImVec2(static_cast<float>(width), static_cast<float>(height));
        ImGui::NewFrame();
        picture(*ImGui::GetForegroundDrawList());
        ImGui::Render();
        return damage.update(*ImGui::GetDrawData(), width, height);
    }

    Damage damage;

  private:
    ImGuiContext* context_ = nullptr;
};

bool inside(const std::vector<PixelRect>& rects, int x, int y) {
    for (const PixelRect& r : rects) {
        if (x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height) {
            return true;
        }
    }
    return false;
}

// Every pixel of [x0, x1) x [y0, y1) lies in one of the rectangles.
::testing::AssertionResult covers(const std::vector<PixelRect>& rects, int x0, int y0, int x1,
                                  int y1) {
    for (int y = y0; y < y1; ++y) {
        for (int x = x0; x < x1; ++x) {
            if (!inside(rects, x, y)) {
                return ::testing::AssertionFailure() << "pixel " << x << "," << y << " is left out";
            }
        }
    }
    return ::testing::AssertionSuccess();
}

// No pixel of [x0, x1) x [y0, y1) lies in any rectangle.
::testing::AssertionResult avoids(const std::vector<PixelRect>& rects, int x0, int y0, int x1,
                                  int y1) {
    for (int y = y0; y < y1; ++y) {
        for (int x = x0; x < x1; ++x) {
            if (inside(rects, x, y)) {
                return ::testing::AssertionFailure() << "pixel " << x << "," << y << " is redrawn";
            }
        }
    }
    return ::testing::AssertionSuccess();
}

// The rectangles lie in the framebuffer, are not empty and do not overlap.
::testing::AssertionResult well_formed(const std::vector<PixelRect>& rects, int width = WIDTH,
                                       int height = HEIGHT) {
    if (rects.size() > static_cast<std::size_t>(Damage::MAX_RECTS)) {
        return ::testing::AssertionFailure() << rects.size() << " rectangles";
    }
    for (std::size_t i = 0; i < rects.size(); ++i) {
        const PixelRect& a = rects[i];
        if (a.width <= 0 || a.height <= 0 || a.x < 0 || a.y < 0 || a.x + a.width > width ||
            a.y + a.height > height) {
            return ::testing::AssertionFailure() << a << " is empty or outside the framebuffer";
        }
        for (std::size_t j = i + 1; j < rects.size(); ++j) {
            const PixelRect& b = rects[j];
            if (a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height &&
                b.y < a.y + a.height) {
                return ::testing::AssertionFailure() << a << " overlaps " << b;
            }
        }
    }
    return ::testing::AssertionSuccess();
}

const std::vector<PixelRect> WHOLE{PixelRect{0, 0, WIDTH, HEIGHT}};

// A scene like the window's: a background panel, a lamp, a lever and a line of text.
struct Scene {
    ImU32 lamp = GREY;
    float lever_x = 300;
    const char* text = "PARIS";

    void operator()(ImDrawList& draw) const {
        draw.AddRectFilled(ImVec2(0, 0), ImVec2(WIDTH, HEIGHT), IM_COL32(30, 30, 30, 255));
        draw.AddCircleFilled(ImVec2(50, 50), 12, lamp);
        draw.AddLine(ImVec2(lever_x, 200), ImVec2(lever_x, 260), RED, 3);
        draw.AddText(ImVec2(100, 150), IM_COL32_WHITE, text);
    }
};

TEST_F(DamageTest, TheFirstFrameAChangeOfSizeAndForgettingRedrawTheWhole) {
    const Scene scene;
    EXPECT_EQ(show(scene), WHOLE) << "first frame";
    EXPECT_TRUE(show(scene).empty()) << "the same picture again";
    const std::vector<PixelRect> larger{PixelRect{0, 0, WIDTH + 1, HEIGHT}};
    EXPECT_EQ(show(scene, WIDTH + 1, HEIGHT), larger) << "one pixel wider";
    EXPECT_TRUE(show(scene, WIDTH + 1, HEIGHT).empty());
    show(scene);
    damage.forget();
    EXPECT_EQ(show(scene), WHOLE) << "after forget";
    EXPECT_TRUE(show(scene).empty());
    EXPECT_TRUE(show(scene, 0, 0).empty()) << "a minimised window has nothing to draw";
    EXPECT_EQ(show(scene), WHOLE) << "and draws it all when it comes back";
}

TEST_F(DamageTest, WhatChangedIsRedrawnAndTheRestIsNot) {
    struct Case {
        const char* what;
        Scene after;
        // Pixels that change, [x0,y0)-[x1,y1): old and new place together, or the old place
        // alone with the new one in [nx0,nx1) of the same rows.
        int x0, y0, x1, y1;
        int nx0 = 0, nx1 = 0;
    };
    Scene lit;
    lit.lamp = AMBER;
    Scene swung;
    swung.lever_x = 330;
    Scene typed;
    typed.text = "PARIS PARIS";
    for (const Case& c : {
             Case{"the lamp lights", lit, 38, 38, 62, 62},
             Case{"the lever swings across a tile edge", swung, 298, 199, 302, 261, 328, 332},
             Case{"text is added on the right", typed, 130, 150, 190, 165},
         }) {
        SCOPED_TRACE(c.what);
        const Scene before;
        show(before);
        const std::vector<PixelRect> rects = show(c.after);
        EXPECT_TRUE(well_formed(rects));
        EXPECT_TRUE(covers(rects, c.x0, c.y0, c.x1, c.y1));
        EXPECT_TRUE(covers(rects, c.nx0, c.y0, c.nx1, c.y1));
        // A tile's margin around what changed at most: far from it nothing is redrawn.
        EXPECT_TRUE(avoids(rects, 0, 0, WIDTH, c.y0 / Damage::TILE * Damage::TILE));
        EXPECT_TRUE(avoids(rects, 0, (c.y1 + Damage::TILE - 1) / Damage::TILE * Damage::TILE, WIDTH,
                           HEIGHT));
        // And back: what the old picture had is redrawn the same way.
        const std::vector<PixelRect> back = show(before);
        EXPECT_TRUE(covers(back, c.x0, c.y0, c.x1, c.y1));
        EXPECT_TRUE(covers(back, c.nx0, c.y0, c.nx1, c.y1));
        EXPECT_TRUE(show(before).empty());
    }
}

TEST_F(DamageTest, TheOrderTextureAndClipOfWhatIsDrawnCount) {
    auto two_squares = [](bool red_on_top) {
        return [red_on_top](ImDrawList& draw) {
            const ImVec2 a(100, 100);
            const ImVec2 b(140, 140);
            const ImVec2 c(120, 120);
            const ImVec2 d(160, 160);
            if (red_on_top) {
                draw.AddRectFilled(a, b, GREY);
                draw.AddRectFilled(c, d, RED);
            } else {
                draw.AddRectFilled(c, d, RED);
                draw.AddRectFilled(a, b, GREY);
            }
        };
    };
    show(two_squares(false));
    EXPECT_TRUE(covers(show(two_squares(true)), 120, 120, 140, 140))
        << "the same squares drawn in the other order";

    auto textured = [](ImTextureID texture) {
        return [texture](ImDrawList& draw) {
            draw.AddImage(texture, ImVec2(200, 40), ImVec2(240, 80));
        };
    };
    int one = 1;
    int two = 2;
    show(textured(&one));
    EXPECT_TRUE(covers(show(textured(&two)), 200, 40, 240, 80)) << "another texture";

    auto clipped = [](float clip_bottom, float square_x) {
        return [clip_bottom, square_x](ImDrawList& draw) {
            draw.PushClipRect(ImVec2(0, 0), ImVec2(WIDTH, clip_bottom));
            draw.AddRectFilled(ImVec2(square_x, 100), ImVec2(square_x + 40, 140), RED);
            draw.PopClipRect();
        };
    };
    show(clipped(120, 20));
    EXPECT_TRUE(covers(show(clipped(130, 20)), 20, 120, 60, 130)) << "the clip reaches lower";
    show(clipped(90, 20));
    EXPECT_TRUE(show(clipped(90, 300)).empty()) << "a square moved, wholly clipped away";
}

TEST_F(DamageTest, ManyScatteredChangesComeBackAsAFewRectangles) {
    // Dots on every other tile of a checkerboard, one frame with them lit and one without.
    auto dots = [](ImU32 colour) {
        return [colour](ImDrawList& draw) {
            for (int ty = 0; ty < HEIGHT / Damage::TILE; ++ty) {
                for (int tx = (ty % 2); tx < WIDTH / Damage::TILE; tx += 2) {
                    const ImVec2 at(static_cast<float>(tx * Damage::TILE + 8),
                                    static_cast<float>(ty * Damage::TILE + 8));
                    draw.AddRectFilled(at, ImVec2(at.x + 4, at.y + 4), colour);
                }
            }
        };
    };
    show(dots(GREY));
    const std::vector<PixelRect> rects = show(dots(AMBER));
    EXPECT_TRUE(well_formed(rects));
    for (int ty = 0; ty < HEIGHT / Damage::TILE; ++ty) {
        for (int tx = (ty % 2); tx < WIDTH / Damage::TILE; tx += 2) {
            const int x = tx * Damage::TILE + 8;
            const int y = ty * Damage::TILE + 8;
            EXPECT_TRUE(covers(rects, x, y, x + 4, y + 4)) << "tile " << tx << "," << ty;
        }
    }

    // Two changes far apart stay two small rectangles, not one across the window.
    auto corners = [](ImU32 colour) {
        return [colour](ImDrawList& draw) {
            draw.AddRectFilled(ImVec2(4, 4), ImVec2(12, 12), colour);
            draw.AddRectFilled(ImVec2(380, 280), ImVec2(390, 290), colour);
        };
    };
    show(corners(GREY));
    const std::vector<PixelRect> two = show(corners(AMBER));
    EXPECT_TRUE(well_formed(two));
    EXPECT_TRUE(covers(two, 4, 4, 12, 12));
    EXPECT_TRUE(covers(two, 380, 280, 390, 290));
    EXPECT_TRUE(avoids(two, 100, 100, 300, 200));
}

TEST_F(DamageTest, AClipRectangleBetweenPixelsIsTakenWhole) {
    // Renderers scissor a clip edge between pixels each in its own way: a redrawn rectangle never
    // cuts such a clip rectangle, so the pixels along its edges come out as in a whole redraw.
    auto panel = [](ImU32 colour) {
        return [colour](ImDrawList& draw) {
            draw.PushClipRect(ImVec2(10.5f, 20.25f), ImVec2(250.5f, 70.75f));
            draw.AddRectFilled(ImVec2(0, 0), ImVec2(WIDTH, HEIGHT), GREY);
            draw.AddRectFilled(ImVec2(20, 30), ImVec2(24, 34), colour);
            draw.PopClipRect();
        };
    };
    show(panel(RED));
    const std::vector<PixelRect> rects = show(panel(AMBER));
    EXPECT_TRUE(well_formed(rects));
    EXPECT_TRUE(covers(rects, 10, 20, 251, 71));

    // A clip rectangle on whole pixels is cut: only the dot's tile is redrawn.
    auto whole_panel = [](ImU32 colour) {
        return [colour](ImDrawList& draw) {
            draw.PushClipRect(ImVec2(10, 20), ImVec2(250, 70));
            draw.AddRectFilled(ImVec2(0, 0), ImVec2(WIDTH, HEIGHT), GREY);
            draw.AddRectFilled(ImVec2(20, 30), ImVec2(24, 34), colour);
            draw.PopClipRect();
        };
    };
    show(whole_panel(RED));
    const std::vector<PixelRect> cut = show(whole_panel(AMBER));
    EXPECT_TRUE(covers(cut, 20, 30, 24, 34));
    EXPECT_TRUE(avoids(cut, 64, 0, WIDTH, HEIGHT));
}

// What a cut command draws: its clip rectangle and the top-left corners of its triangles' boxes.
struct CutCommand {
    ImVec4 clip;
    std::vector<ImVec2> corners;
};

std::vector<CutCommand> commands_of(const ImDrawData& data) {
    std::vector<CutCommand> out;
    for (int l = 0; l < data.CmdListsCount; ++l) {
        const ImDrawList& list = *data.CmdLists[l];
        for (const ImDrawCmd& cmd : list.CmdBuffer) {
            CutCommand c{cmd.ClipRect, {}};
            for (unsigned int e = 0; e + 3 <= cmd.ElemCount; e += 3) {
                ImVec2 corner(1e9f, 1e9f);
                for (unsigned int k = 0; k < 3; ++k) {
                    const ImVec2 p =
                        list.VtxBuffer[static_cast<int>(cmd.VtxOffset) +
                                       list.IdxBuffer[static_cast<int>(cmd.IdxOffset + e + k)]]
                            .pos;
                    corner = ImVec2(std::min(corner.x, p.x), std::min(corner.y, p.y));
                }
                if (c.corners.empty() || c.corners.back().x != corner.x ||
                    c.corners.back().y != corner.y) {
                    c.corners.push_back(corner);  // a rectangle's two triangles count once
                }
            }
            out.push_back(c);
        }
    }
    return out;
}

TEST_F(DamageTest, CutToRectsKeepsWhatReachesEachRectangleAndLeavesTheFrameAsItWas) {
    ImGui::GetIO().DisplaySize = ImVec2(WIDTH, HEIGHT);
    ImGui::NewFrame();
    ImDrawList& draw = *ImGui::GetForegroundDrawList();
    draw.PushClipRect(ImVec2(10, 10), ImVec2(100, 100));
    draw.AddRectFilled(ImVec2(0, 0), ImVec2(50, 50), RED);         // left of the first rectangle
    draw.AddRectFilled(ImVec2(80, 80), ImVec2(90, 90), GREY);      // inside it
    draw.AddRectFilled(ImVec2(62, 20), ImVec2(64.5f, 40), AMBER);  // half a pixel into it
    draw.PopClipRect();
    draw.PushClipRect(ImVec2(300, 200), ImVec2(350, 250));
    draw.AddRectFilled(ImVec2(300, 200), ImVec2(350, 250), AMBER);  // in the second only
    draw.PopClipRect();
    ImGui::Render();
    ImDrawData& data = *ImGui::GetDrawData();
    const std::vector<CutCommand> before = commands_of(data);

    CutToRects cutter;
    const std::vector<PixelRect> rects{PixelRect{64, 32, 64, 96}, PixelRect{320, 192, 32, 32}};
    const std::vector<CutCommand> cut = commands_of(cutter.cut(data, rects));
    ASSERT_EQ(cut.size(), 2u) << "each command once for each rectangle it reaches";
    EXPECT_EQ(cut[0].clip.x, 64);
    EXPECT_EQ(cut[0].clip.y, 32);
    EXPECT_EQ(cut[0].clip.z, 100);
    EXPECT_EQ(cut[0].clip.w, 100);
    ASSERT_EQ(cut[0].corners.size(), 2u) << "the triangles left of it are left out";
    EXPECT_EQ(cut[0].corners[0].x, 80);
    EXPECT_EQ(cut[0].corners[1].x, 62);
    EXPECT_EQ(cut[1].clip.x, 320);
    EXPECT_EQ(cut[1].clip.y, 200);
    EXPECT_EQ(cut[1].clip.z, 350);
    EXPECT_EQ(cut[1].clip.w, 224);
    ASSERT_EQ(cut[1].corners.size(), 1u);
    EXPECT_EQ(cut[1].corners[0].x, 300);

    const std::vector<CutCommand> after = commands_of(data);
    ASSERT_EQ(after.size(), before.size());
    for (std::size_t i = 0; i < before.size(); ++i) {
        EXPECT_EQ(after[i].clip.x, before[i].clip.x);
        EXPECT_EQ(after[i].clip.z, before[i].clip.z);
        EXPECT_EQ(after[i].corners.size(), before[i].corners.size());
    }
    EXPECT_EQ(cutter.cut(data, {}).CmdListsCount, 0) << "no rectangles draw nothing";

    // The same with the triangles as a damage tracker measured them.
    Damage measured;
    measured.update(data, WIDTH, HEIGHT);
    const std::vector<CutCommand> again = commands_of(cutter.cut(data, rects, &measured));
    ASSERT_EQ(again.size(), cut.size());
    for (std::size_t i = 0; i < cut.size(); ++i) {
        EXPECT_EQ(again[i].clip.x, cut[i].clip.x);
        EXPECT_EQ(again[i].clip.w, cut[i].clip.w);
        ASSERT_EQ(again[i].corners.size(), cut[i].corners.size());
        for (std::size_t k = 0; k < cut[i].corners.size(); ++k) {
            EXPECT_EQ(again[i].corners[k].x, cut[i].corners[k].x);
        }
    }
}

// The scissor each renderer takes from a clip rectangle, as ImGui's OpenGL 3, Vulkan and
// Direct3D 11 renderers compute it: x0 y0 x1 y1 in whole pixels, or none when nothing is drawn.
struct Scissor {
    int x0, y0, x1, y1;
    friend bool operator==(const Scissor&, const Scissor&) = default;
};
std::optional<Scissor> scissor_of(const ImVec4& clip, int width, int height, ScissorRule rule) {
    ImVec2 lo(clip.x, clip.y);
    ImVec2 hi(clip.z, clip.w);
    if (rule == ScissorRule::BottomCornerAndSize) {
        // OpenGL: glScissor(x, rows from the bottom, columns, rows), as top-down edges.
        if (hi.x <= lo.x || hi.y <= lo.y) {
            return std::nullopt;
        }
        const int x0 = static_cast<int>(lo.x);
        const int from_bottom = static_cast<int>(static_cast<float>(height) - hi.y);
        const int rows = static_cast<int>(hi.y - lo.y);
        const Scissor s{x0, height - from_bottom - rows, x0 + static_cast<int>(hi.x - lo.x),
                        height - from_bottom};
        if (s.x1 <= s.x0 || s.y1 <= s.y0) {
            return std::nullopt;
        }
        return s;
    }
    if (rule == ScissorRule::ClampedCornerAndSize) {
        lo = ImVec2(std::max(lo.x, 0.0f), std::max(lo.y, 0.0f));
        hi = ImVec2(std::min(hi.x, static_cast<float>(width)),
                    std::min(hi.y, static_cast<float>(height)));
    }
    if (hi.x <= lo.x || hi.y <= lo.y) {
        return std::nullopt;
    }
    const int x0 = static_cast<int>(lo.x);
    const int y0 = static_cast<int>(lo.y);
    const Scissor s = rule == ScissorRule::ClampedCornerAndSize
                          ? Scissor{x0, y0, x0 + static_cast<int>(hi.x - lo.x),
                                    y0 + static_cast<int>(hi.y - lo.y)}
                          : Scissor{x0, y0, static_cast<int>(hi.x), static_cast<int>(hi.y)};
    if (s.x1 <= s.x0 || s.y1 <= s.y0) {
        return std::nullopt;  // a scissor of no pixels draws nothing, as a skipped command
    }
    return s;
}

TEST_F(DamageTest, ClipsPutOnTheirScissorsWholePixelsKeepTheScissorAndComeBack) {
    // Clip rectangles between pixels (a scale of 1.5), reaching past the framebuffer's edges,
    // and empty: each renderer's scissor is the same before and after, and lies on the clip
    // rectangle's whole pixels.
    const ImVec4 clips[] = {
        {10.5f, 20.25f, 100.75f, 60.5f},  {-1.5f, -0.5f, 40.7f, 30.2f},
        {380.2f, 290.6f, 410.4f, 305.1f}, {0.0f, 0.0f, 400.0f, 300.0f},
        {50.5f, 50.5f, 50.9f, 80.0f},     {60.0f, 70.0f, 60.0f, 90.0f},
    };
    for (const ScissorRule rule : {ScissorRule::BottomCornerAndSize,
                                   ScissorRule::ClampedCornerAndSize, ScissorRule::Corners}) {
        ImGui::GetIO().DisplaySize = ImVec2(WIDTH, HEIGHT);
        ImGui::NewFrame();
        ImDrawList& draw = *ImGui::GetForegroundDrawList();
        for (const ImVec4& clip : clips) {
            draw.PushClipRect(ImVec2(clip.x, clip.y), ImVec2(clip.z, clip.w));
            draw.AddRectFilled(ImVec2(0, 0), ImVec2(WIDTH, HEIGHT), RED);
            draw.PopClipRect();
        }
        ImGui::Render();
        ImDrawData& data = *ImGui::GetDrawData();
        std::vector<ImVec4> before;
        for (const ImDrawCmd& cmd : data.CmdLists[0]->CmdBuffer) {
            before.push_back(cmd.ClipRect);
        }
        {
            const ClipsOnScissorPixels snapped(data, WIDTH, HEIGHT, rule);
            for (std::size_t i = 0; i < before.size(); ++i) {
                SCOPED_TRACE(i);
                const ImVec4 now = data.CmdLists[0]->CmdBuffer[static_cast<int>(i)].ClipRect;
                const auto was = scissor_of(before[i], WIDTH, HEIGHT, rule);
                EXPECT_EQ(scissor_of(now, WIDTH, HEIGHT, rule), was);
                if (was) {
                    EXPECT_EQ(now.x, static_cast<float>(was->x0));
                    EXPECT_EQ(now.y, static_cast<float>(was->y0));
                    EXPECT_EQ(now.z, static_cast<float>(was->x1));
                    EXPECT_EQ(now.w, static_cast<float>(was->y1));
                }
            }
        }
        for (std::size_t i = 0; i < before.size(); ++i) {
            const ImVec4 now = data.CmdLists[0]->CmdBuffer[static_cast<int>(i)].ClipRect;
            EXPECT_TRUE(now.x == before[i].x && now.y == before[i].y && now.z == before[i].z &&
                        now.w == before[i].w);
        }
    }
}

}  // namespace
}  // namespace clatterbox
