# Logins per second against the SQLite user database module.
if(TARGET wdb_sqlite)
  t120_add_bench(${CMAKE_CURRENT_LIST_DIR}/userdb_bench.cpp LIBS t120_webpage t120_base)
  add_dependencies(userdb_bench wdb_sqlite)
endif()
