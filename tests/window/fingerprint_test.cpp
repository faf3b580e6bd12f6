// The window shell's same-picture fingerprint: equal draw data gives equal fingerprints, and any
// change a renderer would draw differently changes it.
#include "window/fingerprint.h"

#include <gtest/gtest.h>
#include <imgui.h>

namespace clatterbox {
namespace {

// One frame's picture: a rectangle of `colour` at `x`, clipped to `clip`, in a display of
// `display`.
struct Picture {
    ImU32 colour = IM_COL32(255, 0, 0, 255);
    float x = 10;
    ImVec2 display = ImVec2(400, 300);
    ImVec4 clip = ImVec4(0, 0, 400, 300);
};

// Draws the picture headless and returns its fingerprint.
std::uint64_t fingerprint(const Picture& picture) {
    ImGuiContext* context = ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.DisplaySize = picture.display;
    io.DeltaTime = 1.0f / 60.0f;
    unsigned char* pixels = nullptr;
    int w = 0;
    int h = 0;
    io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
    ImGui::NewFrame();
    ImDrawList* draw = ImGui::GetForegroundDrawList();
    draw->PushClipRect(ImVec2(picture.clip.x, picture.clip.y),
                       ImVec2(picture.clip.z, picture.clip.w));
    draw->AddRectFilled(ImVec2(picture.x, 10), ImVec2(picture.x + 50, 60), picture.colour);
    draw->PopClipRect();
    ImGui::Render();
    const std::uint64_t hash = hash_draw_data(*ImGui::GetDrawData());
    ImGui::DestroyContext(context);
    return hash;
}

TEST(SamePicture, FingerprintFollowsWhatIsDrawn) {
    const Picture base;
    struct Case {
        const char* what;
        Picture picture;
        bool same;
    };
    Picture amber = base;
    amber.colour = IM_COL32(255, 184, 64, 255);
    Picture moved = base;
    moved.x = 10.5f;
    Picture resized = base;
    resized.display = ImVec2(401, 300);
    Picture clipped = base;
    clipped.clip = ImVec4(0, 0, 400, 40);
    for (const Case& c : {
             Case{"the same picture", base, true},
             Case{"a colour changed (the lamp)", amber, false},
             Case{"a shape moved (a lever)", moved, false},
             Case{"the window was resized", resized, false},
             Case{"the same shape cut off by a clip rectangle (a scroll area)", clipped, false},
         }) {
        EXPECT_EQ(fingerprint(c.picture) == fingerprint(base), c.same) << c.what;
    }
}

}  // namespace
}  // namespace clatterbox
