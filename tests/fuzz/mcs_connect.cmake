t120_add_fuzz(mcs_connect ${CMAKE_CURRENT_LIST_DIR}/mcs_connect_fuzz.cpp LIBS t120_mcs)
