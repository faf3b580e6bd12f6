// clatterbox-send: sends text as Morse code on the default sound output, or into a WAV file.
#include <iostream>
#include <string_view>
#include <vector>

#include "main/send.h"

int main(int argc, char** argv) {
    std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    return clatterbox::run_send(args, std::cin, std::cout, std::cerr);
}
