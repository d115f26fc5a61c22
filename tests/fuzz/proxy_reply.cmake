t120_add_fuzz(proxy_reply ${CMAKE_CURRENT_LIST_DIR}/proxy_reply_fuzz.cpp LIBS t120_sockhelp t120_base)
