t120_add_bench(${CMAKE_CURRENT_LIST_DIR}/mcs_fanout_bench.cpp LIBS t120_mcs)
# The MCS provider loads libnetsvc.so from the program's directory.
add_dependencies(mcs_fanout_bench netsvc)
