// Standard input read as it comes, for a sender that keys text while it is still being written:
// each read hands over what is there at once, and a terminal can hand over each key as it is
// typed. Linux (termios) and Windows (console modes) sides.
#pragma once

#include <memory>
#include <string>

namespace clatterbox {

// How a terminal (a Windows console) at standard input hands over what is typed.
enum class TerminalKeys {
    as_lines,  // as the terminal edits them, a line at Enter: its mode is not touched
    as_typed,  // each key at once: line editing off while the TextInput lives
};

struct InputRead {
    std::string bytes;   // UTF-8 as it came (from a Windows console converted from UTF-16)
    bool ended = false;  // nothing comes after `bytes`
    std::string error;   // the system's reason the input could not be read on (`ended` too)
};

class TextInput {
  public:
    virtual ~TextInput() = default;
    // Waits until something is there and returns it: whatever a pipe or file gives at once, a
    // line or a key from a terminal. `ended` at the end of the input: end of file, or the
    // terminal's end-of-file key (Ctrl+D on Linux, Ctrl+Z on Windows) typed with keys as typed.
    // Called from one thread at a time.
    virtual InputRead read() = 0;
    // Gives the terminal its mode back (keys as typed only); later reads go on in that mode.
    // Callable from any thread, more than once; the destructor does it too.
    virtual void restore_terminal() noexcept {}
    // Whether keys are handed over as typed: asked for, and standard input is a terminal in the
    // foreground.
    virtual bool keys_as_typed() const noexcept { return false; }
};

// This process's standard input. With TerminalKeys::as_typed a terminal is switched (line editing
// off; on Linux echo and the signal keys stay, on Windows the typed text is echoed to the console
// by the reads) until restore_terminal or the end of the object; a terminal on Linux also gets its
// mode back when the process dies of a crash signal (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT,
// SIGQUIT), and keys as typed again after a stop and SIGCONT. A terminal of a background job is
// left as it is.
std::unique_ptr<TextInput> open_standard_input(TerminalKeys keys);

#ifndef _WIN32
// The same over another descriptor, which stays open after the object (tests: a pseudo-terminal).
std::unique_ptr<TextInput> open_descriptor_input(int fd, TerminalKeys keys);
#endif

// Gives a switched terminal its mode back at once, for a stop-signal handler that ends the
// process: async-signal-safe on Linux; on Windows for the console's control handler.
void restore_terminal_at_once() noexcept;

}  // namespace clatterbox
