# TQueueNotify throughput and hand-off latency beside a std::deque baseline.
t120_add_bench(${CMAKE_CURRENT_LIST_DIR}/queue_bench.cpp LIBS t120_base)
