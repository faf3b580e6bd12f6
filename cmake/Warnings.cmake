# Our own targets link this PRIVATE, so code from Debian's libraries is never built under these flags.
# Warnings stop the build only where asked (the test command asks): a user's or a distribution's
# build with another compiler or optimisation level must not fail on a new or false warning.
option(CLATTERBOX_WERROR "Treat compiler warnings as errors" OFF)
# The test command sets CLATTERBOX_WERROR=ON in the environment for every tree it configures through
# a preset; without it a tree keeps what it was configured with.
if(DEFINED ENV{CLATTERBOX_WERROR})
  set(CLATTERBOX_WERROR "$ENV{CLATTERBOX_WERROR}" CACHE BOOL "Treat compiler warnings as errors" FORCE)
endif()
add_library(clatterbox_warnings INTERFACE)
target_compile_options(clatterbox_warnings INTERFACE -Wall -Wextra -Wpedantic)
if(CLATTERBOX_WERROR)
  target_compile_options(clatterbox_warnings INTERFACE -Werror)
endif()
