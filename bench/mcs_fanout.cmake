t120_add_bench(${CMAKE_CURRENT_LIST_DIR}/mcs_fanout_bench.cpp LIBS t120_mcs)
# The MCS provider loads libnetsvc.so from the program's directory.
add_dependencies(mcs_fanout_bench netsvc)

t120_add_bench(${CMAKE_CURRENT_LIST_DIR}/mcs_fanout_ws_bench.cpp LIBS t120_mcs)
# Uses the transport tests' stand-in web server to take the WebSocket
# connections.
target_include_directories(mcs_fanout_ws_bench PRIVATE ${CMAKE_SOURCE_DIR}/tests)
target_compile_definitions(mcs_fanout_ws_bench PRIVATE T120_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
add_dependencies(mcs_fanout_ws_bench netsvc)
