# The page module behind the web server, for the template page load test
# (page_bench.sh).
add_executable(page_bench_host ${CMAKE_CURRENT_LIST_DIR}/page_bench_host.cpp)
target_link_libraries(page_bench_host PRIVATE t120_webpage t120_websrv_if t120_base Threads::Threads)
add_dependencies(page_bench_host netsvc websrv)
