# clatterbox-send: the command-line sender, a thin main over clatterbox_send_lib.
add_library(clatterbox_send_lib STATIC
  ${CMAKE_CURRENT_LIST_DIR}/send_args.cpp
  ${CMAKE_CURRENT_LIST_DIR}/wav_writer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/send.cpp
)
target_include_directories(clatterbox_send_lib PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(clatterbox_send_lib
  PUBLIC clatterbox_audio clatterbox_settings clatterbox_keyer clatterbox_notice
  PRIVATE clatterbox_warnings)

add_executable(clatterbox-send ${CMAKE_CURRENT_LIST_DIR}/send_main.cpp)
target_link_libraries(clatterbox-send PRIVATE clatterbox_send_lib clatterbox_warnings)
set_target_properties(clatterbox-send PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/src/main)
