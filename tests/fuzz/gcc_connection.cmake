t120_add_fuzz(gcc_connection ${CMAKE_CURRENT_LIST_DIR}/gcc_connection_fuzz.cpp LIBS t120_gcc)
