t120_add_fuzz(codec ${CMAKE_CURRENT_LIST_DIR}/codec_fuzz.cpp LIBS t120_base)
