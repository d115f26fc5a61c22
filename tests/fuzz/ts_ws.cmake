t120_add_fuzz(ts_ws ${CMAKE_CURRENT_LIST_DIR}/ts_ws_fuzz.cpp LIBS t120_ts)
