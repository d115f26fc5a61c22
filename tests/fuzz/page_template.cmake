t120_add_fuzz(page_template ${CMAKE_CURRENT_LIST_DIR}/page_template_fuzz.cpp LIBS t120_webpage)
