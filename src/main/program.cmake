# The window shell's frame pacing and same-picture fingerprint: no window, no SDL.
add_library(clatterbox_pacing STATIC
  ${CMAKE_CURRENT_LIST_DIR}/pacing.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fingerprint.cpp
)
target_include_directories(clatterbox_pacing PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(clatterbox_pacing PUBLIC clatterbox_imgui PRIVATE clatterbox_warnings)

# The window program: clatterbox_main holds the entry, the window shell and the display paths;
# the clatterbox executable is a thin main over it.
add_library(clatterbox_main STATIC
  ${CMAKE_CURRENT_LIST_DIR}/entry.cpp
  ${CMAKE_CURRENT_LIST_DIR}/shell.cpp
  ${CMAKE_CURRENT_LIST_DIR}/display_common.cpp
  ${CMAKE_CURRENT_LIST_DIR}/display_opengl.cpp
)
if(WIN32)
  # display_d3d11.cpp and platform_windows.cpp come with the Windows build.
  target_sources(clatterbox_main PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/display_d3d11.cpp
    ${CMAKE_CURRENT_LIST_DIR}/platform_windows.cpp
    ${CMAKE_CURRENT_LIST_DIR}/windows_text.cpp)
  # display_opengl.cpp calls a few GL 1.1 functions directly; opengl32.dll is on every Windows.
  target_link_libraries(clatterbox_main PRIVATE opengl32)
else()
  # clipboard_x11.cpp reads large clipboard texts, which SDL 2.26 cannot, on a connection of its own.
  find_package(X11 REQUIRED)
  target_sources(clatterbox_main PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/display_vulkan.cpp
    ${CMAKE_CURRENT_LIST_DIR}/platform_linux.cpp
    ${CMAKE_CURRENT_LIST_DIR}/clipboard_x11.cpp)
  target_link_libraries(clatterbox_main PRIVATE OpenGL::GL Vulkan::Vulkan X11::X11)
endif()
target_include_directories(clatterbox_main PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(clatterbox_main
  PUBLIC clatterbox_app clatterbox_imgui SDL2::SDL2
  PRIVATE clatterbox_pacing clatterbox_warnings)

add_executable(clatterbox ${CMAKE_CURRENT_LIST_DIR}/main.cpp)
target_link_libraries(clatterbox PRIVATE clatterbox_main clatterbox_warnings)
set_target_properties(clatterbox PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/src/main)
if(WIN32)
  # A GUI-subsystem program with its manifest (cmake/windows/Windows.cmake); windows_console.cpp
  # still lets its stderr lines reach a console or a redirection.
  set_target_properties(clatterbox PROPERTIES WIN32_EXECUTABLE ON)
  target_sources(clatterbox PRIVATE ${CMAKE_CURRENT_LIST_DIR}/windows_console.cpp)
  target_link_libraries(clatterbox PRIVATE clatterbox_windows_resources)
endif()
