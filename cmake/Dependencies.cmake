# Third-party libraries, all from Debian's packages on Linux (the Windows build brings its own, see cmake/windows).
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)

if(CLATTERBOX_TESTS)
  find_package(GTest REQUIRED)
endif()
if(CLATTERBOX_BENCHMARKS)
  find_package(benchmark REQUIRED)
endif()

find_package(nlohmann_json 3.10 REQUIRED)
find_package(SDL2 REQUIRED)
if(NOT TARGET SDL2::SDL2)
  message(FATAL_ERROR "SDL2::SDL2 target not found")
endif()

# Dear ImGui 1.86 with its SDL2, OpenGL 3 and Vulkan backends, from Debian's libimgui-dev.
# A Windows build defines clatterbox_imgui itself before this point.
if(CLATTERBOX_GUI AND NOT TARGET clatterbox_imgui)
  pkg_check_modules(IMGUI REQUIRED IMPORTED_TARGET imgui)
  add_library(clatterbox_imgui INTERFACE)
  target_link_libraries(clatterbox_imgui INTERFACE PkgConfig::IMGUI)
  target_include_directories(clatterbox_imgui SYSTEM INTERFACE /usr/include/imgui/backends)
endif()

# The window's display paths and fonts on Linux: OpenGL 3 by default, Vulkan behind --direct3d,
# fonts found through fontconfig. Windows brings Direct3D 11 and its own font folder instead.
if(CLATTERBOX_GUI AND NOT WIN32)
  find_package(OpenGL REQUIRED COMPONENTS OpenGL)
  find_package(Vulkan REQUIRED)
  pkg_check_modules(FONTCONFIG REQUIRED IMPORTED_TARGET fontconfig)
endif()
