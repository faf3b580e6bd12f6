# The window's panel sources (controls, status line, tape, cards), added to clatterbox_app by
# app.cmake.
set(CLATTERBOX_PANEL_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/controls.cpp
  ${CMAKE_CURRENT_LIST_DIR}/status_line.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tape.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cards.cpp
  ${CMAKE_CURRENT_LIST_DIR}/draw_util.cpp
)
