// Standard error for clatterbox.exe, a GUI-subsystem program: Windows gives such a program no
// console, so started from a console window its stderr lines would vanish. Linked into the
// executable only; runs before main.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstdio>
#include <iostream>

namespace clatterbox {

namespace {

// A redirected stderr (a file or a pipe) is already a valid handle that the C runtime set up as
// stream 2: it is kept as it is. Only when there is none is the console of the process that started
// us, if any, attached and stderr reopened on it.
void connect_standard_error() {
    const HANDLE error = ::GetStdHandle(STD_ERROR_HANDLE);
    if (error != nullptr && error != INVALID_HANDLE_VALUE) {
        return;
    }
    if (!::AttachConsole(ATTACH_PARENT_PROCESS)) {
        return;  // started from Explorer: nowhere to write, as on any GUI program
    }
    if (std::freopen("CONOUT$", "w", stderr) != nullptr) {
        std::setvbuf(stderr, nullptr, _IONBF, 0);
        std::cerr.clear();
    }
}

// <iostream> above makes std::cerr exist before this object is constructed.
[[maybe_unused]] const bool STANDARD_ERROR_CONNECTED = (connect_standard_error(), true);

}  // namespace

}  // namespace clatterbox
