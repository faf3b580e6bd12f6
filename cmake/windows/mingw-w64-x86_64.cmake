# Toolchain for 64-bit Windows with Debian's mingw-w64 (posix thread model, so std::thread and
# std::mutex work). Every .exe is linked fully static and runs under Wine through ctest.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CLATTERBOX_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${CLATTERBOX_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${CLATTERBOX_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${CLATTERBOX_MINGW_TRIPLE}-windres)

# Libraries and headers come from the mingw sysroot only; packages (SDL2, GoogleTest) are looked up
# through CMAKE_PREFIX_PATH in the build cache as well, programs on the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${CLATTERBOX_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

# -O2 as the Linux build: GCC 12's -O3 inlining makes false -Wrestrict/-Warray-bounds reports in
# libstdc++'s string code, which -Werror turns into failures.
set(CMAKE_C_FLAGS_RELEASE "-O2 -DNDEBUG" CACHE STRING "")
set(CMAKE_CXX_FLAGS_RELEASE "-O2 -DNDEBUG" CACHE STRING "")

# One self-contained .exe that needs only the system DLLs: no libstdc++-6.dll, libgcc_s or
# libwinpthread-1.dll next to it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
# Release programs are shipped stripped (about 4 MB instead of 7).
set(CMAKE_EXE_LINKER_FLAGS_RELEASE "-s" CACHE STRING "")

# Test programs (gtest_discover_tests, ctest) run through Wine.
set(CMAKE_CROSSCOMPILING_EMULATOR wine)

# Our project adds its Windows libraries (ImGui, SDL2, GoogleTest from the build cache) right
# after project(); see Windows.cmake.
set(CMAKE_PROJECT_clatterbox_INCLUDE ${CMAKE_CURRENT_LIST_DIR}/Windows.cmake)
