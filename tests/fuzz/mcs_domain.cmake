t120_add_fuzz(mcs_domain ${CMAKE_CURRENT_LIST_DIR}/mcs_domain_fuzz.cpp LIBS t120_mcs)
