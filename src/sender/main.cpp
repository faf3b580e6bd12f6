// clatterbox-send: sends text as Morse code on the default sound output, or into a WAV file; text
// on standard input is keyed as it is read.
#include <csignal>
#include <iostream>
#include <string_view>
#include <vector>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <unistd.h>
#endif

#include "platform/text_input.h"
#include "sender/send.h"

namespace {

clatterbox::SendInterrupt interrupt;

#ifdef _WIN32

// Runs on a thread of its own that the console starts. Ctrl+C and Ctrl+Break count as SIGINT;
// closing the console, logging off and shutting down as SIGTERM.
BOOL WINAPI on_console_event(DWORD event) {
    const bool keyboard = event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT;
    const int signal = keyboard ? SIGINT : SIGTERM;
    if (interrupt.request(signal)) {
        // Still reading the text: nothing to tidy but the console, and the read may never return.
        clatterbox::restore_terminal_at_once();
        ::TerminateProcess(::GetCurrentProcess(), clatterbox::SEND_SIGNALLED_BASE + signal);
    }
    if (!keyboard) {
        // The system ends the process as soon as this returns: hold it until the run has faded
        // out and tidied up and main returns (Windows allows a few seconds).
        ::Sleep(INFINITE);
    }
    return TRUE;
}

void catch_stop_requests() {
    ::SetConsoleCtrlHandler(on_console_event, TRUE);
}

#else

extern "C" void on_signal(int signal) {
    // Async-signal-safe only: lock-free atomics in request(), tcsetattr, then _exit.
    if (interrupt.request(signal)) {
        // Still reading the text: nothing to tidy but the terminal, and the read may never return.
        clatterbox::restore_terminal_at_once();
        ::_exit(clatterbox::SEND_SIGNALLED_BASE + signal);
    }
}

void catch_stop_requests() {
    for (const int signal : {SIGINT, SIGTERM}) {
        struct sigaction old {};
        if (::sigaction(signal, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) {
            continue;  // ignored by whoever started us (a background job of a script): keep it so
        }
        struct sigaction action {};
        action.sa_handler = on_signal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        ::sigaction(signal, &action, nullptr);
    }
}

#endif

}  // namespace

int main(int argc, char** argv) {
    catch_stop_requests();
    std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    return clatterbox::run_send(args, clatterbox::open_standard_input, std::cout, std::cerr,
                                interrupt);
}
