// The window shell: SDL event loop that opens the display, builds the App and runs its frames,
// drawing only when something asks for a frame.
#pragma once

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

}  // namespace clatterbox
