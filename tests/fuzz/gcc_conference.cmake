t120_add_fuzz(gcc_conference ${CMAKE_CURRENT_LIST_DIR}/gcc_conference_fuzz.cpp LIBS t120_gcc)
