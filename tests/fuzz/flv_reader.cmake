t120_add_fuzz(flv_reader ${CMAKE_CURRENT_LIST_DIR}/flv_reader_fuzz.cpp LIBS t120_media)
