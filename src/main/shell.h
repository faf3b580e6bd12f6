// The window shell: SDL event loop that opens the display, builds the App and runs its frames,
// drawing only when something asks for a frame.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "app/app.h"
#include "main/display.h"

namespace clatterbox {

using AppFactory = std::function<std::unique_ptr<App>(ImGuiContext*, RepaintRequest)>;

// Runs the window on `path` until the user closes it (none) or the display path cannot start or
// fails while running (the error). Window thread (the process's main thread); blocks.
std::optional<DisplayError> run_window(const WindowOptions& options, DisplayPath path,
                                       const AppFactory& factory);

// A fingerprint of everything a renderer draws from `data` (vertices, indices, commands, display
// rectangle): two frames with equal fingerprints show the same picture.
std::uint64_t hash_draw_data(const ImDrawData& data);

}  // namespace clatterbox
