// The window shell's same-picture fingerprint: equal draw data gives equal fingerprints, and any
// change a renderer would draw differently changes it.
#include <gtest/gtest.h>
#include <imgui.h>

#include "main/shell.h"

namespace clatterbox {
namespace {

// Draws one frame headless with a rectangle of `colour` at `x` and returns its fingerprint.
std::uint64_t fingerprint(ImU32 colour, float x, ImVec2 display = ImVec2(400, 300)) {
    ImGuiContext* context = ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.DisplaySize = display;
    io.DeltaTime = 1.0f / 60.0f;
    unsigned char* pixels = nullptr;
    int w = 0;
    int h = 0;
    io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
    ImGui::NewFrame();
    ImGui::GetForegroundDrawList()->AddRectFilled(ImVec2(x, 10), ImVec2(x + 50, 60), colour);
    ImGui::Render();
    const std::uint64_t hash = hash_draw_data(*ImGui::GetDrawData());
    ImGui::DestroyContext(context);
    return hash;
}

TEST(SamePicture, FingerprintFollowsWhatIsDrawn) {
    const ImU32 red = IM_COL32(255, 0, 0, 255);
    const ImU32 amber = IM_COL32(255, 184, 64, 255);
    const std::uint64_t base = fingerprint(red, 10);
    EXPECT_EQ(fingerprint(red, 10), base);                    // same picture
    EXPECT_NE(fingerprint(amber, 10), base);                  // a colour changed (the lamp)
    EXPECT_NE(fingerprint(red, 10.5f), base);                 // a shape moved (a lever)
    EXPECT_NE(fingerprint(red, 10, ImVec2(401, 300)), base);  // the window was resized
}

}  // namespace
}  // namespace clatterbox
