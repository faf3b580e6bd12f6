// The window shell: SDL event loop that opens the display, builds the App and runs its frames,
// drawing only when something asks for a frame.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "ui/app.h"
#include "window/display.h"

namespace clatterbox {

// make_app: called once, with the context, the repaint callback and the fonts the shell has baked
// (they outlive the App).
using AppFactory = std::function<std::unique_ptr<App>(ImGuiContext*, RepaintRequest, const Fonts*)>;

// Runs the window on `path` until the user closes it (none) or the display path cannot start or
// fails while running (the error). Window thread (the process's main thread); blocks.
std::optional<DisplayError> run_window(const WindowOptions& options, DisplayPath path,
                                       const AppFactory& factory);

}  // namespace clatterbox
