// The window's panels, each drawn from the frame's copy of the Keyer. Called by `update` in this
// order; each lives in its own file beside its pure helpers.
#pragma once

#include "ui/app.h"

namespace clatterbox {

void draw_controls(App& app, const KeyerView& view);           // top panel
void draw_status_line(const App& app, const KeyerView& view);  // bottom panel
void draw_cards(const App& app, const KeyerView& view);        // central, top
void draw_tape(App& app, const KeyerView& view);               // central, below

}  // namespace clatterbox
