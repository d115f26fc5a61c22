t120_add_fuzz(http_head ${CMAKE_CURRENT_LIST_DIR}/http_head_fuzz.cpp LIBS t120_base)
