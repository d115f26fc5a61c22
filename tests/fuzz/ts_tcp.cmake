t120_add_fuzz(ts_tcp ${CMAKE_CURRENT_LIST_DIR}/ts_tcp_fuzz.cpp LIBS t120_ts)
