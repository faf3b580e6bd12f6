# The program entry's decisions (flag, fallback, messages, exit statuses) with a fake window and
# system, and the same-picture fingerprint of the window shell.
clatterbox_add_test(entry_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/entry_test.cpp ${CMAKE_CURRENT_LIST_DIR}/shell_test.cpp
  LIBS clatterbox_main)
