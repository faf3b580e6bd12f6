# The Windows build's third-party libraries, taken from the cache that scripts/windows/deps.sh
# fills (SDL2 and Dear ImGui built from Debian's source packages, GoogleTest from
# /usr/src/googletest). Included right after project() by the mingw toolchain file, so that
# cmake/Dependencies.cmake finds these instead of the Linux ones.
# The cache's place as the scripts find it (CLATTERBOX_WIN_CACHE), also when configured through the
# 'windows' preset: a preset's macros cannot fall back to the default when it is unset.
if(DEFINED ENV{CLATTERBOX_WIN_CACHE})
  set(clatterbox_win_cache "$ENV{CLATTERBOX_WIN_CACHE}")
else()
  set(clatterbox_win_cache "$ENV{HOME}/.cache/clatterbox-win")
endif()
set(CLATTERBOX_WIN_PREFIX "${clatterbox_win_cache}/prefix"
    CACHE PATH "Prefix with SDL2, ImGui and GoogleTest built for Windows (scripts/windows/deps.sh)")
if(NOT EXISTS "${CLATTERBOX_WIN_PREFIX}/lib/libimgui.a")
  message(FATAL_ERROR "No Windows libraries in ${CLATTERBOX_WIN_PREFIX}: run scripts/windows/deps.sh "
                      "(or set CLATTERBOX_WIN_PREFIX to its cache's prefix)")
endif()

# Each package's folder is named outright: a search could pick up the build machine's own Linux
# SDL2 or GoogleTest config instead.
list(PREPEND CMAKE_PREFIX_PATH "${CLATTERBOX_WIN_PREFIX}")
set(SDL2_DIR "${CLATTERBOX_WIN_PREFIX}/lib/cmake/SDL2" CACHE PATH "" FORCE)
set(GTest_DIR "${CLATTERBOX_WIN_PREFIX}/lib/cmake/GTest" CACHE PATH "" FORCE)
# nlohmann_json is header-only, so Debian's headers serve the Windows build too, but its package
# config would put all of /usr/include (the Linux C library's headers) on the include path. A
# folder holding only a link to the nlohmann headers, and a config naming it, stand in for it.
set(CLATTERBOX_JSON_ROOT "${CMAKE_BINARY_DIR}/windows/nlohmann_json")
file(MAKE_DIRECTORY "${CLATTERBOX_JSON_ROOT}/include")
file(CREATE_LINK /usr/include/nlohmann "${CLATTERBOX_JSON_ROOT}/include/nlohmann" SYMBOLIC)
file(WRITE "${CLATTERBOX_JSON_ROOT}/nlohmann_jsonConfig.cmake" "
if(NOT TARGET nlohmann_json::nlohmann_json)
  add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
  set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES \"${CLATTERBOX_JSON_ROOT}/include\")
endif()
")
file(COPY /usr/share/cmake/nlohmann_json/nlohmann_jsonConfigVersion.cmake
     DESTINATION "${CLATTERBOX_JSON_ROOT}")
set(nlohmann_json_DIR "${CLATTERBOX_JSON_ROOT}" CACHE PATH "" FORCE)

# CTest runs the test programs through cmake/windows/wine-run.sh, in this tree's own Wine prefix
# unless WINEPREFIX names another (the end-to-end tests name theirs).
set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_LIST_DIR}/wine-run.sh;${CMAKE_BINARY_DIR}/wineprefix")

find_package(SDL2 REQUIRED CONFIG)
# Our code links SDL2::SDL2 as on Linux; here that is the static library with its system DLLs.
if(NOT TARGET SDL2::SDL2)
  add_library(SDL2::SDL2 INTERFACE IMPORTED)
  set_target_properties(SDL2::SDL2 PROPERTIES INTERFACE_LINK_LIBRARIES SDL2::SDL2-static)
endif()

# The program's main() is its own: SDL must not rename it to SDL_main (the shell calls
# SDL_SetMainReady() before SDL_Init instead).
add_compile_definitions(SDL_MAIN_HANDLED)

add_library(clatterbox_imgui_static STATIC IMPORTED)
set_target_properties(clatterbox_imgui_static PROPERTIES
  IMPORTED_LOCATION "${CLATTERBOX_WIN_PREFIX}/lib/libimgui.a")
add_library(clatterbox_imgui INTERFACE)
target_include_directories(clatterbox_imgui SYSTEM INTERFACE
  "${CLATTERBOX_WIN_PREFIX}/include/imgui" "${CLATTERBOX_WIN_PREFIX}/include/imgui/backends")
# The dx11 backend's #pragma comment(lib) lines mean nothing to GCC: name its DLLs here.
# d3d11 itself is loaded at run time by display_d3d11.cpp, so a machine without it still starts.
target_link_libraries(clatterbox_imgui INTERFACE clatterbox_imgui_static SDL2::SDL2-static
  d3dcompiler dxgi)

# clatterbox.exe's resources (the manifest). An object library of its own, so that our warning
# flags, which windres does not know, never reach the resource compiler.
enable_language(RC)
add_library(clatterbox_windows_resources OBJECT
  ${PROJECT_SOURCE_DIR}/packaging/windows/clatterbox.rc)
target_include_directories(clatterbox_windows_resources PRIVATE
  ${PROJECT_SOURCE_DIR}/packaging/windows)
