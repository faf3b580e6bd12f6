# The settings record and its file (clatterbox_settings), with one small platform layer per OS.
add_library(clatterbox_settings STATIC settings.cpp)
if(WIN32)
  target_sources(clatterbox_settings PRIVATE platform_paths_windows.cpp)
  # SHGetKnownFolderPath (shell32), CoTaskMemFree (ole32), the FOLDERID_* GUIDs (uuid).
  target_link_libraries(clatterbox_settings PUBLIC shell32 ole32 uuid)
else()
  target_sources(clatterbox_settings PRIVATE platform_paths_linux.cpp)
endif()
target_include_directories(clatterbox_settings PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(clatterbox_settings PRIVATE clatterbox_warnings)
