# The web server host for the wrk comparison with nginx (web_bench.sh) and,
# with the page module, the template page load test (page_bench.sh).
add_executable(web_bench_host ${CMAKE_CURRENT_LIST_DIR}/web_bench_host.cpp)
target_link_libraries(web_bench_host PRIVATE t120_webpage t120_websrv_if t120_base Threads::Threads)
add_dependencies(web_bench_host netsvc websrv)
