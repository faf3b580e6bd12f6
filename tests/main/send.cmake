# clatterbox-send: argument parsing, settings correction, the WAV file and a silent run.
clatterbox_add_test(send_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/send_test.cpp LIBS clatterbox_send_lib)
