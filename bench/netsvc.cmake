# Echo over loopback through the network service beside iperf3 and a minimal
# blocking-socket echo.
t120_add_bench(${CMAKE_CURRENT_LIST_DIR}/netsvc_bench.cpp LIBS t120_netsvc_core)
