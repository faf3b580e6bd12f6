// One frame of the window: keyboard input into the Keyer, the notice, the frame's copy of the
// Keyer, the paddle levels, the three panels, the settings commit and the next-frame request.
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "keyer/morse.h"
#include "keyer/notice.h"
#include "keyer/utf8.h"
#include "listen/listening.h"
#include "settings/settings_rules.h"
#include "ui/app.h"
#include "ui/cards.h"
#include "ui/memories.h"
#include "ui/palette.h"
#include "ui/panels.h"

namespace clatterbox {

namespace {

constexpr float TOP_MARGIN = 10;
constexpr float BOTTOM_MARGIN = 8;
constexpr float CENTRAL_MARGIN = 12;
constexpr float MIN_EDGE_PANEL_HEIGHT = 20;
constexpr float SPACE_ABOVE_TAPE = 12;

constexpr ImGuiWindowFlags PANEL_FLAGS =
    ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
    ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoSavedSettings |
    ImGuiWindowFlags_NoBringToFrontOnFocus | ImGuiWindowFlags_NoScrollbar |
    ImGuiWindowFlags_NoScrollWithMouse;

ImVec4 to_imvec4(Rgb colour) {
    return ImVec4(colour.r / 255.0f, colour.g / 255.0f, colour.b / 255.0f, 1.0f);
}

// One stretch of the frame's text, prepared on its own (prepare_text) so that a paste's or a
// memory's unclosed "<" never pairs with a ">" typed after it. `units` holds the byte length of
// each typed character or closed group of a typed stretch, which Backspace takes back whole.
struct TextPiece {
    std::string text;
    bool whole = false;  // a paste or a memory: taken back a character at a time
    std::vector<std::uint8_t> units;
};

struct KeyboardInput {
    std::vector<TextPiece> pieces;
    std::size_t typed_chars = 0;  // Unicode scalar values in the pieces
    std::size_t beyond = 0;       // typed past TYPED_LIMIT: counted, not kept
    std::size_t left_out = 0;     // the "<" of groups that ended as ordinary letters
    std::size_t take_backs = 0;
    bool stop = false;
    bool paste_failed = false;
    // Page Up (+1) and Page Down (-1) in the order they came; Pause and Ctrl+P presses.
    std::vector<int> speed_steps;
    std::size_t pause_presses = 0;
    // Memories asked for with {MYCALL} and no "mycall" set; the last memory key without one.
    bool mycall_missing = false;
    std::optional<std::size_t> no_memory;

    bool has_text() const {
        return std::any_of(pieces.begin(), pieces.end(),
                           [](const TextPiece& piece) { return !piece.text.empty(); });
    }
};

// Counts `text` against TYPED_LIMIT: the length of the part that is kept; the rest is counted in
// `beyond`. A backlog of held Ctrl+V repeats thus costs a bounded string, whatever the clipboard
// holds.
std::size_t kept_length(KeyboardInput& input, std::string_view text) {
    std::size_t end = 0;
    for (; end < text.size(); ++end) {
        if (!is_utf8_continuation(text[end])) {
            if (input.typed_chars == TYPED_LIMIT) {
                break;
            }
            ++input.typed_chars;
        }
    }
    for (std::size_t rest = end; rest < text.size(); ++rest) {
        input.beyond += is_utf8_continuation(text[rest]) ? 0 : 1;
    }
    return end;
}

TextPiece& typed_piece(KeyboardInput& input) {
    if (input.pieces.empty() || input.pieces.back().whole) {
        input.pieces.emplace_back();
    }
    return input.pieces.back();
}

// Text the live group lets through: one unit (a character, a closed group, released letters one
// by one), kept up to TYPED_LIMIT.
void add_typed_units(KeyboardInput& input, std::string_view text) {
    TextPiece& piece = typed_piece(input);
    const bool group = text.size() > 1 && text.front() == '<';
    while (!text.empty()) {
        const std::size_t unit =
            group ? text.size() : std::min<std::size_t>(decode_utf8(text).length, text.size());
        const std::size_t kept = kept_length(input, text.substr(0, unit));
        if (kept == unit) {
            piece.text.append(text.substr(0, unit));
            piece.units.push_back(static_cast<std::uint8_t>(unit));
        }
        text.remove_prefix(unit);
    }
}

// A typed character through the live prosign group.
void add_typed(KeyboardInput& input, LiveGroup& group, std::string_view ch, Clock::time_point now) {
    std::string through;
    input.left_out += group.type(ch, now, through) ? 1 : 0;
    add_typed_units(input, through);
}

void release_group(KeyboardInput& input, LiveGroup& group) {
    std::string through;
    input.left_out += group.release(through) ? 1 : 0;
    add_typed_units(input, through);
}

// A paste or a memory: prepared whole, after what the open group held as ordinary letters.
void add_whole(KeyboardInput& input, LiveGroup& group, std::string_view text) {
    release_group(input, group);
    TextPiece piece;
    piece.whole = true;
    piece.text.assign(text.substr(0, kept_length(input, text)));
    input.pieces.push_back(std::move(piece));
}

void take_back(KeyboardInput& input, LiveGroup& group, Clock::time_point now) {
    if (input.beyond > 0) {
        --input.beyond;
        return;
    }
    if (group.take_back(now)) {
        return;
    }
    while (!input.pieces.empty() && input.pieces.back().text.empty()) {
        input.pieces.pop_back();
    }
    if (input.pieces.empty()) {
        ++input.take_backs;
        return;
    }
    TextPiece& piece = input.pieces.back();
    // A multi-byte character, or a closed group, goes as a whole.
    std::size_t length = last_utf8_char_length(piece.text);
    if (!piece.whole && !piece.units.empty()) {
        length = piece.units.back();
        piece.units.pop_back();
    }
    const std::string_view gone = std::string_view(piece.text).substr(piece.text.size() - length);
    input.typed_chars -= static_cast<std::size_t>(
        std::count_if(gone.begin(), gone.end(), [](char c) { return !is_utf8_continuation(c); }));
    piece.text.resize(piece.text.size() - length);
}

// More Page Up or Page Down presses in one frame than this are left out: they could only push
// the speed against an end of its range.
constexpr std::size_t SPEED_STEPS_KEPT = 64;

// The frame's keyboard events in order. A group left open GROUP_WAIT after its last key ends
// first, as if it had ended then.
KeyboardInput gather_keyboard(App& app, const std::vector<InputEvent>& events,
                              Clock::time_point now) {
    KeyboardInput input;
    LiveGroup& group = app.live_group;
    if (const auto due = group.deadline(); due && now >= *due) {
        release_group(input, group);
    }
    for (const InputEvent& event : events) {
        switch (event.kind) {
            case InputEvent::Kind::Text: {
                std::string_view text = event.utf8();
                while (!text.empty()) {
                    const std::size_t length =
                        std::min<std::size_t>(decode_utf8(text).length, text.size());
                    add_typed(input, group, text.substr(0, length), now);
                    text.remove_prefix(length);
                }
                break;
            }
            case InputEvent::Kind::Paste:
                add_whole(input, group, event.utf8());
                break;
            case InputEvent::Kind::Escape:
                input.stop = true;
                group.drop();
                break;
            case InputEvent::Kind::Backspace:
                take_back(input, group, now);
                break;
            case InputEvent::Kind::Enter:
                add_typed(input, group, " ", now);
                break;
            case InputEvent::Kind::PasteFailed:
                input.paste_failed = true;
                break;
            case InputEvent::Kind::SpeedUp:
            case InputEvent::Kind::SpeedDown:
                // A held key's backlog is bounded by the range: past 23 steps nothing moves.
                if (input.speed_steps.size() < SPEED_STEPS_KEPT) {
                    input.speed_steps.push_back(event.kind == InputEvent::Kind::SpeedUp ? 1 : -1);
                }
                break;
            case InputEvent::Kind::Pause:
                ++input.pause_presses;
                break;
            case InputEvent::Kind::Memory:
                if (const auto memory = memory_text(app.settings_file.on_air, event.memory)) {
                    add_whole(input, group, memory->text);
                    input.mycall_missing |= memory->mycall_missing;
                } else {
                    input.no_memory = event.memory;
                }
                break;
        }
    }
    return input;
}

// Characters handed to the Keyer per hold of its lock: a full buffer's worth of pasted text is
// copied in many short holds, so the sound thread never waits long for its turn.
constexpr std::size_t ENQUEUE_CHUNK = 2048;

// Keyboard input. The take-backs, the last character and the room left are read in one hold of
// the Keyer's lock; the text is prepared outside it (a large paste takes milliseconds), capped at
// that room, and queued in short holds. Only this thread adds to or takes from the back of the
// queue, and the sound thread only frees room at its front, so the character read as `previous`
// is still the last one when the text is queued, and the room only grows. The notice is built
// after the lock is released.
void apply_keyboard(App& app, const KeyboardInput& input, Clock::time_point now) {
    if (input.paste_failed && !input.stop) {
        // Set first: what else this frame left out, if anything, is the newer word.
        app.notice = Notice{CLIPBOARD_UNREADABLE, now};
    }
    const bool text = input.has_text();
    if (!text && input.beyond == 0 && input.take_backs == 0 && input.left_out == 0 && !input.stop) {
        return;
    }
    if (input.stop) {
        // Escape wins over everything typed in the same frame; the notice stays as it was. A
        // logger's replies that wait for what it cuts off see the stop in the Keyer's marks.
        app.keyer.with_lock([](Keyer& k) { k.stop(); });
        return;
    }
    std::optional<char32_t> previous;
    std::size_t room = app.keyer.with_lock([&](Keyer& k) {
        k.take_back(input.take_backs);
        previous = k.last_char();
        return k.queue_room();
    });
    std::vector<char32_t> chars;
    std::size_t dropped = input.left_out;
    std::size_t over = 0;
    for (const TextPiece& piece : input.pieces) {
        if (piece.text.empty()) {
            continue;
        }
        PreparedText prepared = prepare_text(piece.text, previous, room);
        dropped += prepared.dropped;
        over += prepared.over;
        room -= prepared.chars.size();
        if (!prepared.chars.empty()) {
            previous = prepared.chars.back();
        }
        if (chars.empty()) {
            chars = std::move(prepared.chars);
        } else {
            chars.insert(chars.end(), prepared.chars.begin(), prepared.chars.end());
        }
    }
    const std::span<const char32_t> all(chars);
    std::size_t queued = 0;
    for (std::size_t at = 0; at < all.size(); at += ENQUEUE_CHUNK) {
        const std::span<const char32_t> chunk =
            all.subspan(at, std::min(ENQUEUE_CHUNK, all.size() - at));
        queued += app.keyer.with_lock([&](Keyer& k) { return k.enqueue(chunk); });
    }
    if (std::optional<std::string> notice =
            left_out_notice(dropped, over + (all.size() - queued) + input.beyond)) {
        app.notice = Notice{std::move(*notice), now};
    }
}

// What a memory key could not do, after what the frame's text left out: the newer word. Not
// after Escape, which leaves the notice as it was.
void apply_memory_notices(App& app, const KeyboardInput& input, Clock::time_point now) {
    if (input.stop) {
        return;
    }
    if (input.mycall_missing) {
        app.notice = Notice{MYCALL_MISSING_NOTICE, now};
    } else if (input.no_memory) {
        app.notice = Notice{no_memory_notice(*input.no_memory), now};
    }
}

// The operator's keys: Page Up and Page Down move the speed slider by SPEED_KEY_STEP wpm each, one
// press after the other, as a drag of the slider would (within its range, the overall speed
// following it down); the change is applied and saved with the frame's commit. Pause and Ctrl+P
// are the Pause/Resume button, each press once.
void apply_keys(App& app, const KeyboardInput& input) {
    for (const int step : input.speed_steps) {
        app.settings.wpm = fit_to_range(
            fit_to_range(app.settings.wpm, WPM_RANGE) + static_cast<float>(step * SPEED_KEY_STEP),
            WPM_RANGE);
        clamp_overall_speed(app.settings);
    }
    if (input.pause_presses % 2 == 1) {
        app.keyer.with_lock([](Keyer& keyer) { keyer.toggle_pause(); });
    }
}

// The logger's requests that came since the last frame, carried out as typed text, Escape and
// the controls would: their left-out characters make the same notice, and changed settings reach
// the Keyer before the next request (and the file in this frame's commit, as a slider's do).
void apply_listening(App& app, Clock::time_point now) {
    const RequestOutcome outcome =
        app.listening->take_arrived(app.settings, [&app] { app.apply_settings(); });
    if (std::optional<std::string> text = left_out_notice(outcome.no_code, outcome.not_queued)) {
        app.notice = Notice{std::move(*text), now};
    }
}

// A notice no longer fresh goes before anything is drawn. No frame is asked for that moment: it
// goes with the next frame that comes for any other reason.
void expire_notice(App& app, Clock::time_point now) {
    if (app.notice && !notice_fresh(app.notice->at, now)) {
        app.notice.reset();
    }
}

// Characters copied from each end of a long queue: what the tape could show if it filled the
// whole display (the narrowest cell is 24 points wide, a row 56 high), twice over, so that
// scrolling a little way from either end still finds the characters there.
std::size_t queue_ends_for(ImVec2 display) {
    const auto per_row = static_cast<std::size_t>(std::max(display.x, 0.0f) / 24.0f) + 2;
    const auto rows = static_cast<std::size_t>(std::max(display.y, 0.0f) / 56.0f) + 2;
    return std::max<std::size_t>(per_row * rows * 2, 1024);
}

// Gives `chars` room for `n` characters, its memory touched once so that the first copy into it
// does not meet fresh pages under the lock.
void set_aside(std::vector<char32_t>& chars, std::size_t n) {
    if (chars.capacity() < n) {
        std::vector<char32_t> fresh(n);
        fresh.clear();
        chars.swap(fresh);
    }
}

// The frame's one copy of the Keyer, with the reset of the tape view after a trim, turned back
// to what is heard when the picture appears at `shown`. Its storage is set aside before the lock
// is taken, so the copy allocates nothing under it.
void take_view(App& app, Clock::time_point shown) {
    const std::size_t ends = queue_ends_for(ImGui::GetIO().DisplaySize);
    set_aside(app.view.tape_tail, TAPE_LIMIT);
    set_aside(app.view.queued, 2 * ends);
    set_aside(app.view.queued_back, ends);
    app.keyer.with_lock([&](const Keyer& k) {
        if (k.tape_size() < app.tape_len_seen) {
            app.tape_start = 0;
        }
        app.tape_len_seen = k.tape_size();
        k.view_into(app.tape_start, app.view, ends);
        app.heard_change_in = app.heard ? app.heard->rewind(k, app.view, shown) : std::nullopt;
    });
}

// The toolkit's separator line along the edge of a top or bottom panel, toward the central panel:
// the panel's last or first row of pixels (its rectangle is in whole pixels). AddLine centres a
// line on the pixel itself by adding half a pixel; a half added here too would spread it over two.
void draw_panel_edge(bool at_bottom) {
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    const ImRect rect = window->Rect();
    const float y = at_bottom ? rect.Max.y - 1.0f : rect.Min.y;
    window->DrawList->PushClipRect(rect.Min, rect.Max, false);
    window->DrawList->AddLine(ImVec2(rect.Min.x, y), ImVec2(rect.Max.x, y),
                              ImGui::GetColorU32(ImGuiCol_Separator));
    window->DrawList->PopClipRect();
}

// Begins an edge panel: full width, as tall as its contents (at least 20), no rounding, no border.
// Returns the panel's height.
float begin_edge_panel(const char* id, float margin, bool at_bottom) {
    const ImVec2 display = ImGui::GetIO().DisplaySize;
    ImGui::SetNextWindowPos(ImVec2(0, at_bottom ? display.y : 0), ImGuiCond_Always,
                            ImVec2(0, at_bottom ? 1.0f : 0.0f));
    ImGui::SetNextWindowSizeConstraints(ImVec2(display.x, MIN_EDGE_PANEL_HEIGHT),
                                        ImVec2(display.x, display.y));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(margin, margin));
    ImGui::PushStyleColor(ImGuiCol_WindowBg, to_imvec4(PANEL_FILL));
    ImGui::Begin(id, nullptr, PANEL_FLAGS | ImGuiWindowFlags_AlwaysAutoResize);
    ImGui::PopStyleColor();
    ImGui::PopStyleVar();
    draw_panel_edge(!at_bottom);
    return ImGui::GetWindowHeight();
}

}  // namespace

bool notice_fresh(Clock::time_point at, Clock::time_point now) {
    const Clock::duration elapsed = now > at ? now - at : Clock::duration::zero();
    return std::chrono::duration_cast<std::chrono::seconds>(elapsed) < NOTICE_SECONDS;
}

FrameRequest update(App& app, const FrameInput& input) {
    const KeyboardInput keyboard = gather_keyboard(app, input.events, input.now);
    apply_keyboard(app, keyboard, input.now);
    apply_memory_notices(app, keyboard, input.now);
    apply_keys(app, keyboard);
    if (app.listening) {
        apply_listening(app, input.now);
    }
    expire_notice(app, input.now);
    take_view(app, input.now + input.picture_delay);
    const KeyerView& view = app.view;
    // The levers move by the time since the last frame, the toolkit's step between frames.
    app.paddles = advance_paddles(app.paddles, view, ImGui::GetIO().DeltaTime);

    // The panels are plain windows without rounding, border or outer margin.
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowMinSize, ImVec2(1, 1));

    const float top_height = begin_edge_panel("##top", TOP_MARGIN, false);
    draw_controls(app, view);
    ImGui::End();
    // A memory's button queues it as its key does; the tape shows it from the next frame.
    const std::optional<std::size_t> clicked = std::exchange(app.clicked_memory, std::nullopt);
    if (clicked) {
        InputEvent memory;
        memory.kind = InputEvent::Kind::Memory;
        memory.memory = *clicked;
        const KeyboardInput from_button = gather_keyboard(app, {memory}, input.now);
        apply_keyboard(app, from_button, input.now);
        apply_memory_notices(app, from_button, input.now);
    }

    const float bottom_height = begin_edge_panel("##bottom", BOTTOM_MARGIN, true);
    draw_status_line(app, view);
    ImGui::End();

    const ImVec2 display = ImGui::GetIO().DisplaySize;
    const float central_height = display.y - top_height - bottom_height;
    ImGui::SetNextWindowPos(ImVec2(0, top_height));
    ImGui::SetNextWindowSize(ImVec2(display.x, central_height > 1 ? central_height : 1));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(CENTRAL_MARGIN, CENTRAL_MARGIN));
    ImGui::PushStyleColor(ImGuiCol_WindowBg, to_imvec4(CENTRAL_FILL));
    ImGui::Begin("##central", nullptr, PANEL_FLAGS);
    ImGui::PopStyleColor();
    ImGui::PopStyleVar();
    draw_cards(app, view);
    // The cursor stands one item spacing below the cards' row: put the tape 12 points below it.
    const ImVec2 cursor = ImGui::GetCursorScreenPos();
    ImGui::SetCursorScreenPos(
        ImVec2(cursor.x, cursor.y - ImGui::GetStyle().ItemSpacing.y + SPACE_ABOVE_TAPE));
    draw_tape(app, view);
    ImGui::End();

    ImGui::PopStyleVar(3);

    const std::optional<Clock::duration> save_in = app.commit_settings(input.now);

    FrameRequest request;
    if (paddles_moving(app.paddles)) {
        // A lever on its way, also after the last element: the next refresh, whenever that is
        // (the shell never draws faster than the display).
        request.next_frame_in = std::chrono::milliseconds(0);
    } else if (view.current && !app.heard) {
        // Without a heard timeline no change is known ahead: look again soon.
        request.next_frame_in = SENDING_REDRAW_DELAY;
    }
    if (clicked) {
        request.next_frame_in = std::chrono::milliseconds(0);
    }
    // A change of the settings held back is written by the frame that comes when it is due; an
    // open prosign group ends in the frame that comes when it has waited long enough.
    auto frame_in = [&request](Clock::duration in) {
        const auto due =
            std::chrono::ceil<std::chrono::milliseconds>(std::max(in, Clock::duration::zero()));
        request.next_frame_in = std::min(request.next_frame_in.value_or(due), due);
    };
    if (save_in) {
        frame_in(*save_in);
    }
    if (const auto group_due = app.live_group.deadline()) {
        frame_in(*group_due - input.now);
    }
    // The key changes when it is heard, which need not be when the sound side asks for a frame:
    // draw one then.
    request.key_change_in = app.heard_change_in;
    return request;
}

}  // namespace clatterbox
