t120_add_fuzz(mp4_atom ${CMAKE_CURRENT_LIST_DIR}/mp4_atom_fuzz.cpp LIBS t120_media)
