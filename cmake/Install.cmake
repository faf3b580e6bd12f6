# Installing Clatterbox as a desktop program: the two executables, and on Linux the desktop entry,
# the icon (SVG plus PNGs rendered from it at build time), the AppStream metainfo, the manual pages
# and the .deb package (cpack -G DEB). On Windows: the icon and version information in the .exe
# resources (the zip is made by scripts/windows/package.sh).
# Included at the end of the top-level CMakeLists.txt, after every target exists.

include(GNUInstallDirs)

set(CLATTERBOX_APP_ID clatterbox)
set(CLATTERBOX_APPSTREAM_ID io.github.clatterbox.clatterbox)
set(CLATTERBOX_HOMEPAGE "https://github.com/clatterbox/clatterbox")
set(CLATTERBOX_MAINTAINER "Clatterbox developers <maintainers@clatterbox.invalid>"
    CACHE STRING "Maintainer field of the .deb package")

set(clatterbox_packaging ${PROJECT_SOURCE_DIR}/packaging)
set(clatterbox_icon_svg ${clatterbox_packaging}/icons/clatterbox.svg)

# The icon at one pixel size, rendered from the SVG by rsvg-convert (librsvg2-bin) into `out`.
function(clatterbox_render_icon size out)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/packaging/icons
    COMMAND ${CLATTERBOX_RSVG_CONVERT} --width=${size} --height=${size} --format=png
            --output=${out} ${clatterbox_icon_svg}
    DEPENDS ${clatterbox_icon_svg}
    COMMENT "Rendering the ${size}x${size} icon"
    VERBATIM)
endfunction()

foreach(exe clatterbox clatterbox-send)
  if(TARGET ${exe})
    install(TARGETS ${exe} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT clatterbox)
  endif()
endforeach()

# Everything below needs the packaging tools; the unit-test, sanitizer and fuzz trees leave it out
# (CLATTERBOX_PACKAGING=OFF in their presets), so they configure without them.
if(NOT CLATTERBOX_PACKAGING)
  return()
endif()

find_program(CLATTERBOX_RSVG_CONVERT rsvg-convert)
if(NOT CLATTERBOX_RSVG_CONVERT)
  message(FATAL_ERROR "rsvg-convert not found: the icons are rendered with it. "
                      "scripts/install-deps.sh installs it (Debian package librsvg2-bin); "
                      "-DCLATTERBOX_PACKAGING=OFF builds without the desktop files and icons.")
endif()

if(NOT WIN32)
  # --- Desktop integration (freedesktop.org icon theme, desktop entry, AppStream) ---
  set(clatterbox_icon_pngs)
  foreach(size 48 128 256)
    set(png ${CMAKE_CURRENT_BINARY_DIR}/packaging/icons/clatterbox-${size}.png)
    clatterbox_render_icon(${size} ${png})
    list(APPEND clatterbox_icon_pngs ${png})
    install(FILES ${png}
            DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps
            RENAME ${CLATTERBOX_APP_ID}.png
            COMPONENT clatterbox)
  endforeach()
  add_custom_target(clatterbox_icons ALL DEPENDS ${clatterbox_icon_pngs})

  install(FILES ${clatterbox_icon_svg}
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps
          COMPONENT clatterbox)
  install(FILES ${clatterbox_packaging}/linux/clatterbox.desktop
          DESTINATION ${CMAKE_INSTALL_DATADIR}/applications
          COMPONENT clatterbox)
  install(FILES ${clatterbox_packaging}/linux/clatterbox.metainfo.xml
          DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo
          RENAME ${CLATTERBOX_APPSTREAM_ID}.metainfo.xml
          COMPONENT clatterbox)
  # Manual pages with the project version filled in, compressed as Debian keeps them.
  find_program(CLATTERBOX_GZIP gzip REQUIRED)
  set(clatterbox_man_pages)
  foreach(page clatterbox.1 clatterbox-send.1)
    set(man ${CMAKE_CURRENT_BINARY_DIR}/packaging/man/${page})
    set(gz ${man}.gz)
    configure_file(${clatterbox_packaging}/linux/${page} ${man} @ONLY)
    add_custom_command(
      OUTPUT ${gz}
      COMMAND ${CLATTERBOX_GZIP} -9 -n -c ${man} > ${gz}
      DEPENDS ${man}
      COMMENT "Compressing the manual page ${page}")
    list(APPEND clatterbox_man_pages ${gz})
  endforeach()
  add_custom_target(clatterbox_man_pages ALL DEPENDS ${clatterbox_man_pages})
  install(FILES ${clatterbox_man_pages}
          DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
          COMPONENT clatterbox)
  install(FILES ${PROJECT_SOURCE_DIR}/LICENSE
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/clatterbox
          RENAME copyright
          COMPONENT clatterbox)

  # --- The .deb: cpack -G DEB in the build tree ---
  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGE_NAME clatterbox)
  set(CPACK_PACKAGE_VENDOR "The Clatterbox developers")
  set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Morse code sender for the desktop")
  set(CPACK_PACKAGE_HOMEPAGE_URL ${CLATTERBOX_HOMEPAGE})
  set(CPACK_PACKAGE_CONTACT ${CLATTERBOX_MAINTAINER})
  set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  # Only our own files: libraries built alongside (test frameworks and the like) stay out.
  set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};${PROJECT_NAME};clatterbox;/")
  set(CPACK_STRIP_FILES ON)

  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)  # clatterbox_<version>_<arch>.deb
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${CLATTERBOX_MAINTAINER})
  set(CPACK_DEBIAN_PACKAGE_SECTION hamradio)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  # The first line of the package description is the summary above; this is the rest.
  set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
      "Type or paste text into Clatterbox's window and every letter, digit and sign
that has a Morse code is keyed as a sine-wave sidetone on the default audio
output, at 5 to 50 words per minute, with optional Farnsworth spacing.
The window shows a tape of the sent and waiting text with the dots and dashes
of every character, a key lamp and a paddle key that moves with the keying.
The command-line sender clatterbox-send plays text or writes it to a WAV file.")
  # Linked libraries come from dpkg-shlibdeps. What the program opens at run time does not show
  # there: the OpenGL driver that SDL loads, and the fonts the window looks for by file name.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libgl1, libgl1-mesa-dri, fonts-dejavu-core, fonts-noto-core")
  set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "mesa-vulkan-drivers, pulseaudio | pipewire-pulse")
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
  include(CPack)
else()
  # --- Windows resources: the icon and the version information of every .exe ---
  # The .ico holds the icon at the sizes Windows asks for, the 256 one stored as PNG.
  find_program(CLATTERBOX_ICOTOOL icotool)
  if(NOT CLATTERBOX_ICOTOOL)
    message(FATAL_ERROR "icotool not found: the Windows icon is made with it. "
                        "scripts/install-deps.sh installs it (Debian package icoutils); "
                        "-DCLATTERBOX_PACKAGING=OFF builds the .exe files without their icon.")
  endif()
  set(res_dir ${CMAKE_CURRENT_BINARY_DIR}/packaging/windows)
  set(ico_pngs)
  foreach(size 16 24 32 48 64 128)
    set(png ${CMAKE_CURRENT_BINARY_DIR}/packaging/icons/clatterbox-${size}.png)
    clatterbox_render_icon(${size} ${png})
    list(APPEND ico_pngs ${png})
  endforeach()
  set(png256 ${CMAKE_CURRENT_BINARY_DIR}/packaging/icons/clatterbox-256.png)
  clatterbox_render_icon(256 ${png256})
  add_custom_command(
    OUTPUT ${res_dir}/clatterbox.ico
    COMMAND ${CMAKE_COMMAND} -E make_directory ${res_dir}
    COMMAND ${CLATTERBOX_ICOTOOL} --create --output=${res_dir}/clatterbox.ico ${ico_pngs}
            --raw=${png256}
    DEPENDS ${ico_pngs} ${png256}
    COMMENT "Making the Windows icon"
    VERBATIM)
  add_custom_target(clatterbox_windows_icon DEPENDS ${res_dir}/clatterbox.ico)

  file(CONFIGURE OUTPUT ${res_dir}/clatterbox_version.h CONTENT [[
// Generated from the project version by cmake/Install.cmake.
#define CLATTERBOX_VERSION_MAJOR @PROJECT_VERSION_MAJOR@
#define CLATTERBOX_VERSION_MINOR @PROJECT_VERSION_MINOR@
#define CLATTERBOX_VERSION_PATCH @PROJECT_VERSION_PATCH@
#define CLATTERBOX_VERSION_STRING "@PROJECT_VERSION@"
]] @ONLY)

  # One small .rc per executable names the file and includes the shared packaging/windows/resources.rc.
  foreach(exe clatterbox clatterbox-send)
    if(NOT TARGET ${exe})
      continue()
    endif()
    if(exe STREQUAL "clatterbox")
      set(description "Clatterbox Morse code sender")
    else()
      set(description "Clatterbox command-line Morse code sender")
    endif()
    set(rc ${res_dir}/${exe}-resources.rc)
    file(CONFIGURE OUTPUT ${rc} CONTENT [[
// Generated by cmake/Install.cmake: the resources of @exe@.exe.
#define CLATTERBOX_FILE_NAME "@exe@.exe"
#define CLATTERBOX_INTERNAL_NAME "@exe@"
#define CLATTERBOX_FILE_DESCRIPTION "@description@"
#include "resources.rc"
]] @ONLY)
    # An object library of its own keeps the executable's compiler flags away from windres.
    add_library(${exe}_version_resources OBJECT ${rc})
    target_include_directories(${exe}_version_resources PRIVATE
      ${res_dir} ${clatterbox_packaging}/windows)
    set_source_files_properties(${rc} PROPERTIES
      OBJECT_DEPENDS "${res_dir}/clatterbox.ico;${clatterbox_packaging}/windows/resources.rc")
    add_dependencies(${exe}_version_resources clatterbox_windows_icon)
    target_link_libraries(${exe} PRIVATE ${exe}_version_resources)
  endforeach()
endif()
