// The C library's words for an errno value, the same call on every system.
#include "platform/error_text.h"

#include <system_error>

namespace clatterbox {

std::string errno_text(int error) {
    // libstdc++ takes the text from strerror_r where the system has it: safe from any thread.
    return std::generic_category().message(error);
}

}  // namespace clatterbox
