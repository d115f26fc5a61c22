t120_add_bench(${CMAKE_CURRENT_LIST_DIR}/mcs_pdu_bench.cpp LIBS t120_mcs)
