// The fonts the window draws with. Any pointer may be null (font file missing, or a headless run);
// drawing then falls back to the toolkit's default font at the asked size.
#pragma once

struct ImFont;

namespace clatterbox {

struct Fonts {
    ImFont* body = nullptr;          // proportional, 12.5
    ImFont* proportional = nullptr;  // proportional at a larger size, scaled for 14, 15, 20, 28 and the labels
    ImFont* mono = nullptr;          // monospace, 20 (tape characters)
    ImFont* mono_large = nullptr;    // monospace, 92 ("On the air" character)
};

}  // namespace clatterbox
