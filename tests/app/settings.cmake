# The settings record and file: reading rules, written text, file handling.
clatterbox_add_test(settings_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/settings_test.cpp LIBS clatterbox_settings)
