t120_add_fuzz(gcc_records ${CMAKE_CURRENT_LIST_DIR}/gcc_records_fuzz.cpp LIBS t120_gcc)
