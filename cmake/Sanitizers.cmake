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
