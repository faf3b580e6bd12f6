# The application object, the window's frame and its panels (clatterbox_app): no window system and
# no GPU here, so the headless tests link it as the program does.
include(${CMAKE_CURRENT_SOURCE_DIR}/panels.cmake OPTIONAL)
add_library(clatterbox_app STATIC
  app.cpp
  frame.cpp
  fonts.cpp
  ${CLATTERBOX_PANEL_SOURCES}
)
target_include_directories(clatterbox_app PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(clatterbox_app
  PUBLIC clatterbox_keyer clatterbox_audio clatterbox_settings clatterbox_notice clatterbox_imgui
  PRIVATE clatterbox_warnings)
if(NOT WIN32)
  target_link_libraries(clatterbox_app PRIVATE PkgConfig::FONTCONFIG)
endif()
