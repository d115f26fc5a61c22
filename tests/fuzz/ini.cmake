t120_add_fuzz(ini ${CMAKE_CURRENT_LIST_DIR}/ini_fuzz.cpp LIBS t120_base)
