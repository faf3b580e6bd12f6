# clatterbox-send: argument parsing and the settings a run starts from, the WAV writer, and runs on
# the silent clock.
foreach(part send_args wav_writer send)
  clatterbox_add_test(${part}_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/${part}_test.cpp LIBS clatterbox_send_lib)
endforeach()
