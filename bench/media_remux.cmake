# FLV -> MPEG-TS remux through our reader and muxer, beside ffmpeg -c copy.
t120_add_bench(${CMAKE_CURRENT_LIST_DIR}/media_remux_bench.cpp LIBS t120_media)
