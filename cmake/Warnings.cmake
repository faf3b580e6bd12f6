# Our own targets link this PRIVATE, so code from Debian's libraries is never built under these flags.
add_library(clatterbox_warnings INTERFACE)
target_compile_options(clatterbox_warnings INTERFACE -Wall -Wextra -Wpedantic -Werror)
