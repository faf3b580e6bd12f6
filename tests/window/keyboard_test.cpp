// The keyboard as the window takes it: which SDL events become which input events, the text of a
// shortcut left out (the modifiers of the key press before it), the operator's keys, and the
// paste command's repeats, with SDL events built by hand (no window).
#include "window/keyboard.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace clatterbox {
namespace {

SDL_Event key(Uint32 type, SDL_Keycode sym, Uint16 mod, bool repeat = false) {
    SDL_Event event{};
    event.type = type;
    event.key.keysym.sym = sym;
    event.key.keysym.mod = mod;
    event.key.repeat = repeat ? 1 : 0;
    return event;
}

SDL_Event down(SDL_Keycode sym, Uint16 mod = KMOD_NONE, bool repeat = false) {
    return key(SDL_KEYDOWN, sym, mod, repeat);
}

SDL_Event up(SDL_Keycode sym, Uint16 mod = KMOD_NONE) {
    return key(SDL_KEYUP, sym, mod);
}

SDL_Event text(const char* typed) {
    SDL_Event event{};
    event.type = SDL_TEXTINPUT;
    std::strncpy(event.text.text, typed, sizeof event.text.text - 1);
    return event;
}

// The input events as one line: "T:a" typed text, "P:..." a paste, "M3" memory F4, and the
// keys by name.
std::string shown(const std::vector<InputEvent>& events) {
    std::string out;
    for (const InputEvent& event : events) {
        if (!out.empty()) {
            out += ' ';
        }
        switch (event.kind) {
            case InputEvent::Kind::Text:
                out += "T:" + event.text;
                break;
            case InputEvent::Kind::Paste:
                out += "P:" + event.utf8();
                break;
            case InputEvent::Kind::Escape:
                out += "Esc";
                break;
            case InputEvent::Kind::Backspace:
                out += "Bksp";
                break;
            case InputEvent::Kind::Enter:
                out += "Enter";
                break;
            case InputEvent::Kind::PasteFailed:
                out += "PasteFailed";
                break;
            case InputEvent::Kind::SpeedUp:
                out += "Up";
                break;
            case InputEvent::Kind::SpeedDown:
                out += "Down";
                break;
            case InputEvent::Kind::Pause:
                out += "Pause";
                break;
            case InputEvent::Kind::Memory:
                out += 'M';
                out += std::to_string(event.memory);
                break;
        }
    }
    return out;
}

struct KeysCase {
    const char* name;
    std::vector<SDL_Event> sdl;
    std::string events;
};

class Keys : public ::testing::TestWithParam<KeysCase> {};

TEST_P(Keys, BecomeTheirInputEvents) {
    int reads = 0;
    KeyboardGatherer gatherer([&reads] {
        InputEvent paste;
        paste.kind = InputEvent::Kind::Paste;
        paste.text = "clip" + std::to_string(++reads);
        return paste;
    });
    std::vector<InputEvent> events;
    for (const SDL_Event& event : GetParam().sdl) {
        gatherer.take(event, events);
    }
    EXPECT_EQ(shown(events), GetParam().events);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Keys,
    ::testing::Values(
        KeysCase{"PlainText", {down(SDLK_a), text("a"), up(SDLK_a), text("b")}, "T:a T:b"},
        // Shift and Caps Lock are typing, not shortcuts.
        KeysCase{"ShiftedText", {down(SDLK_a, KMOD_LSHIFT | KMOD_CAPS), text("A")}, "T:A"},
        // The text of a press with Ctrl, Alt or Super held is left out, until they are let go.
        KeysCase{"CtrlText",
                 {down(SDLK_LCTRL, KMOD_LCTRL), down(SDLK_3, KMOD_LCTRL), text("3"),
                  down(SDLK_0, KMOD_LCTRL), text("0"), up(SDLK_LCTRL), down(SDLK_0), text("0")},
                 "T:0"},
        KeysCase{"AltText", {down(SDLK_e, KMOD_LALT), text("e")}, ""},
        KeysCase{"RightAltText", {down(SDLK_e, KMOD_RALT), text("e")}, ""},
        KeysCase{"SuperText", {down(SDLK_e, KMOD_LGUI), text("e")}, ""},
        // AltGr: Ctrl and Alt together on Windows, a modifier of its own on X11.
        KeysCase{"AltGrWindows", {down(SDLK_q, KMOD_LCTRL | KMOD_RALT), text("@")}, "T:@"},
        KeysCase{"AltGrX11", {down(SDLK_q, KMOD_MODE), text("@")}, "T:@"},
        KeysCase{"EditingKeys",
                 {down(SDLK_ESCAPE), down(SDLK_BACKSPACE), down(SDLK_RETURN), down(SDLK_KP_ENTER)},
                 "Esc Bksp Enter Enter"},
        // Enter is a word gap as typed text is: not with a shortcut's modifier held.
        KeysCase{"CtrlEnter", {down(SDLK_RETURN, KMOD_LCTRL)}, ""},
        // Page Up and Down step the speed, repeats included.
        KeysCase{"Speed",
                 {down(SDLK_PAGEUP), down(SDLK_PAGEUP, KMOD_NONE, true), down(SDLK_PAGEDOWN)},
                 "Up Up Down"},
        // Pause and Ctrl+P pause and resume, once per press: a repeat is no second press.
        KeysCase{"Pause",
                 {down(SDLK_PAUSE), down(SDLK_PAUSE, KMOD_NONE, true), down(SDLK_p, KMOD_LCTRL),
                  text("p"), down(SDLK_p, KMOD_RCTRL, true), down(SDLK_p), text("p")},
                 "Pause Pause T:p"},
        KeysCase{"CtrlAltPIsNoPause", {down(SDLK_p, KMOD_LCTRL | KMOD_LALT)}, ""},
        // F1 to F12 are the twelve memories; not with a shortcut's modifier, not on a repeat.
        KeysCase{"Memories",
                 {down(SDLK_F1), down(SDLK_F12), down(SDLK_F4), down(SDLK_F4, KMOD_NONE, true),
                  down(SDLK_F5, KMOD_LALT), down(SDLK_F6, KMOD_LCTRL)},
                 "M0 M11 M3"},
        // The paste command reads the clipboard at each press; its repeats reuse the text.
        KeysCase{"PasteRepeats",
                 {down(SDLK_v, KMOD_LCTRL), down(SDLK_v, KMOD_LCTRL, true),
                  down(SDLK_INSERT, KMOD_LSHIFT), down(SDLK_v, KMOD_LCTRL | KMOD_LALT)},
                 "P:clip1 P:clip1 P:clip2"}),
    [](const ::testing::TestParamInfo<KeysCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace clatterbox
