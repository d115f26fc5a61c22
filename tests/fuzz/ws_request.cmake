t120_add_fuzz(ws_request ${CMAKE_CURRENT_LIST_DIR}/ws_request_fuzz.cpp LIBS t120_websrv_core)
