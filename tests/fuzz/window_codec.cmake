t120_add_fuzz(window_codec ${CMAKE_CURRENT_LIST_DIR}/window_codec_fuzz.cpp LIBS t120_media)
