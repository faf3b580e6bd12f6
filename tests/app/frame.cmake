# The headless frame harness (shared with the panel tests) and the frame update's tests.
add_library(clatterbox_frame_harness STATIC ${CMAKE_CURRENT_LIST_DIR}/harness.cpp)
target_include_directories(clatterbox_frame_harness
  PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(clatterbox_frame_harness PUBLIC clatterbox_app PRIVATE clatterbox_warnings)

clatterbox_add_test(frame_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/frame_test.cpp
  LIBS clatterbox_frame_harness)

clatterbox_add_test(heard_frame_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/heard_frame_test.cpp
  LIBS clatterbox_frame_harness)
