// SDL's keyboard events as the frame's input events: text, the editing keys, paste, and the
// operator's keys (speed, pause, memories).
#include "window/keyboard.h"

#include <string>
#include <utility>

namespace clatterbox {

namespace {

constexpr Uint16 SHORTCUT_MODS = KMOD_CTRL | KMOD_ALT | KMOD_GUI;

InputEvent key_event(InputEvent::Kind kind) {
    InputEvent event;
    event.kind = kind;
    return event;
}

}  // namespace

bool keys_text(Uint16 mods) {
    const bool ctrl = (mods & KMOD_CTRL) != 0;
    const bool alt = (mods & KMOD_ALT) != 0;
    if ((mods & KMOD_GUI) != 0) {
        return false;
    }
    return ctrl == alt;  // neither, or both (AltGr on Windows)
}

KeyboardGatherer::KeyboardGatherer(std::function<InputEvent()> read_paste)
    : read_paste_(std::move(read_paste)) {}

const InputEvent& KeyboardGatherer::paste(bool repeated) {
    if (!repeated || !pressed_) {
        pressed_ = read_paste_();
    }
    return *pressed_;
}

void KeyboardGatherer::take(const SDL_Event& event, std::vector<InputEvent>& events) {
    if (event.type == SDL_TEXTINPUT) {
        if (!keys_text(mods_)) {
            return;  // Ctrl+P's "p", Alt+3's "3": a shortcut's letter, never keyed
        }
        InputEvent typed;
        typed.kind = InputEvent::Kind::Text;
        typed.text = event.text.text;
        events.push_back(std::move(typed));
        return;
    }
    if (event.type == SDL_KEYUP) {
        mods_ = event.key.keysym.mod;
        return;
    }
    if (event.type != SDL_KEYDOWN) {
        return;
    }
    mods_ = event.key.keysym.mod;
    // Automatic repeats (event.key.repeat != 0) count as presses too, but for pause and the
    // memories: a key held a moment too long neither pauses and resumes nor sends its text twice.
    const bool repeated = event.key.repeat != 0;
    const SDL_Keycode key = event.key.keysym.sym;
    const Uint16 mods = event.key.keysym.mod;
    const bool ctrl = (mods & KMOD_CTRL) != 0;
    const bool alt = (mods & KMOD_ALT) != 0;
    const bool shift = (mods & KMOD_SHIFT) != 0;
    const bool plain = (mods & SHORTCUT_MODS) == 0;
    switch (key) {
        case SDLK_ESCAPE:
            events.push_back(key_event(InputEvent::Kind::Escape));
            return;
        case SDLK_BACKSPACE:
            events.push_back(key_event(InputEvent::Kind::Backspace));
            return;
        case SDLK_RETURN:
        case SDLK_KP_ENTER:
            // A word gap, as typed text: not with a shortcut's modifiers held either.
            if (keys_text(mods)) {
                events.push_back(key_event(InputEvent::Kind::Enter));
            }
            return;
        case SDLK_PAGEUP:
            events.push_back(key_event(InputEvent::Kind::SpeedUp));
            return;
        case SDLK_PAGEDOWN:
            events.push_back(key_event(InputEvent::Kind::SpeedDown));
            return;
        case SDLK_PAUSE:
            if (!repeated) {
                events.push_back(key_event(InputEvent::Kind::Pause));
            }
            return;
        case SDLK_p:
            if (ctrl && !alt && (mods & KMOD_GUI) == 0 && !repeated) {
                events.push_back(key_event(InputEvent::Kind::Pause));
            }
            return;
        default:
            break;
    }
    // SDL's F1 to F12 are consecutive key codes.
    if (key >= SDLK_F1 && key <= SDLK_F12) {
        if (!plain || repeated) {
            return;
        }
        InputEvent memory = key_event(InputEvent::Kind::Memory);
        memory.memory = static_cast<std::size_t>(key - SDLK_F1);
        events.push_back(std::move(memory));
        return;
    }
    const bool is_paste = (key == SDLK_v && ctrl && !alt) || (key == SDLK_INSERT && shift && !ctrl);
    if (is_paste) {
        events.push_back(paste(repeated));
    }
}

}  // namespace clatterbox
