// The keyboard as the window takes it: SDL's key and text events, in the order they came, as the
// frame's input events (ui/app.h). No window needed: tests hand it the events they build.
#pragma once

#include <SDL.h>

#include <functional>
#include <optional>
#include <vector>

#include "ui/app.h"

namespace clatterbox {

// Whether text typed with `mods` held is keyed: not with Ctrl, Alt or Super (a shortcut, or a
// slip of the hand), except Ctrl and Alt together, which is how Windows reports AltGr (the X11
// AltGr is a modifier of its own, KMOD_MODE, and keys its text too).
bool keys_text(Uint16 mods);

// Turns SDL's keyboard events into input events. SDL's text events carry no modifier state, so
// the state of the last key event before them, the press that made the text, goes with them.
// Window thread only.
class KeyboardGatherer {
  public:
    // `read_paste` reads the clipboard as a Paste (or PasteFailed) event.
    explicit KeyboardGatherer(std::function<InputEvent()> read_paste);

    // Appends the input event `event` makes, if any.
    void take(const SDL_Event& event, std::vector<InputEvent>& events);

  private:
    // The paste command's event. While the keys are held the clipboard does not change, so
    // automatic repeats paste the text read at the press again instead of reading it anew: a
    // large text takes tens of milliseconds to hand over, more than the time between two repeats,
    // and reading it every time would leave the window ever further behind the keyboard.
    const InputEvent& paste(bool repeated);

    std::function<InputEvent()> read_paste_;
    std::optional<InputEvent> pressed_;  // the last paste press's event, which holds its text
    Uint16 mods_ = KMOD_NONE;            // as the last key press or release left them
};

}  // namespace clatterbox
