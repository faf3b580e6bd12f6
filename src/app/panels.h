// The window's panels, each drawn from the frame's copy of the Keyer. Called by `update` in this
// order; each lives in its own file beside its pure helpers.
#pragma once

#include "app/app.h"

namespace clatterbox {

void draw_controls(App& app, const KeyerView& view);                            // top panel
void draw_status_line(App& app, const KeyerView& view, Clock::time_point now);  // bottom panel
void draw_cards(App& app, const KeyerView& view);                               // central, top
void draw_tape(App& app, const KeyerView& view);                                // central, below

// Whether a paddle lever is still swinging after this frame's draw_cards: while it is, the shell
// asks for another frame (the levers move over 0.025 s, also after the sending has stopped). The
// levels live in the storage of the window the cards are drawn in: call it in that same window,
// after draw_cards, before that window ends.
bool paddle_levels_moving();

}  // namespace clatterbox
