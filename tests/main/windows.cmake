# The entry's Win32 layer on Windows (run under Wine): command lines, starting the copy, own path,
# system error texts.
clatterbox_add_test(platform_windows_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/platform_windows_test.cpp
  LIBS clatterbox_main shell32)
