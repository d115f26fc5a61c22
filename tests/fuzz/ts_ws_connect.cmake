t120_add_fuzz(ts_ws_connect ${CMAKE_CURRENT_LIST_DIR}/ts_ws_connect_fuzz.cpp LIBS t120_ts)
