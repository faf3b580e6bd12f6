// The window shell: SDL event loop that opens the display, builds the App and runs its frames,
// drawing only when something asks for a frame.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "ui/app.h"
#include "window/display.h"

namespace clatterbox {

// make_app: called once on the window thread, once the window is shown, with the context, the
// repaint request and the fonts the shell has baked (they outlive the App). The repaint request
// may be called from any thread (the sound's, the silent clock's, the listening one); it does
// nothing once the shell's teardown has begun.
using AppFactory = std::function<std::unique_ptr<App>(ImGuiContext*, RepaintRequest, const Fonts*)>;

// Runs the window on `path` until the user closes it (none) or the display path cannot start or
// fails while running (the error). Whichever way it ends, what it started is torn down in reverse
// order before it returns: the App (its sound and its listening thread) first, SDL last. Window
// thread (the process's main thread); blocks.
std::optional<DisplayError> run_window(const WindowOptions& options, DisplayPath path,
                                       const AppFactory& factory);

}  // namespace clatterbox
