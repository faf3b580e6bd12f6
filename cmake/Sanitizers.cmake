# Sanitizer builds for the test command: 'address' is ASan with UBSan, 'thread' is TSan.
# The flags are set globally so that every object of the build (gtest's own too) agrees.
if(CLATTERBOX_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined -fno-sanitize-recover=all)
elseif(CLATTERBOX_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT CLATTERBOX_SANITIZE STREQUAL "")
  message(FATAL_ERROR "CLATTERBOX_SANITIZE must be empty, 'address' or 'thread'")
endif()

# The fuzzer's coverage counters go into every object, so that it sees which branches of the
# settings reader an input took; only the fuzz target itself links libFuzzer's main.
if(CLATTERBOX_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "CLATTERBOX_FUZZ needs clang (libFuzzer): configure with the 'fuzz' preset")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
