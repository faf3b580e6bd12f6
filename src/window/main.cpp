// The clatterbox executable: everything happens in run_program.
#include "window/entry.h"

int main(int argc, char** argv) {
    return clatterbox::run_program(argc, argv);
}
