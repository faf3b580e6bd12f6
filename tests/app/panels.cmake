# The panel tests: pure-function tables, and headless frames through the frame harness.
foreach(panel controls status_line tape cards)
  clatterbox_add_test(${panel}_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/${panel}_test.cpp
    LIBS clatterbox_frame_harness)
endforeach()
