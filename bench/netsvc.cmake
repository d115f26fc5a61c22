# Echo over loopback through the network service beside iperf3 and a minimal
# blocking-socket echo.
t120_add_bench(${CMAKE_CURRENT_LIST_DIR}/netsvc_bench.cpp LIBS t120_netsvc_core)
# The benchmark must refuse an echo that is broken on purpose.
add_test(NAME netsvc_bench.refuses_broken_echo COMMAND netsvc_bench --self_check)
set_tests_properties(netsvc_bench.refuses_broken_echo PROPERTIES TIMEOUT 120)
