# The program entry's decisions (flag, fallback, messages, exit statuses) with a fake window and
# system.
clatterbox_add_test(entry_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/entry_test.cpp
  LIBS clatterbox_main)
# The window shell's frame pacing and same-picture fingerprint, without a window.
clatterbox_add_test(pacing_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/pacing_test.cpp ${CMAKE_CURRENT_LIST_DIR}/fingerprint_test.cpp
  LIBS clatterbox_pacing)
