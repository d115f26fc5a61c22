# Helpers shared by the subsystem folders.

# t120_component(<name> <dir> [INCLUDES ...] [DEPS ...] [EXCLUDE ...]): a static,
# position-independent library made of every .cpp directly in <dir>; <dir>,
# <dir>/h and INCLUDES are its include directories. Each deliverable links the
# components it uses, so each carries its own copy of the base library.
function(t120_component name dir)
  cmake_parse_arguments(ARG "" "" "INCLUDES;DEPS;EXCLUDE" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.c)
  foreach(x ${ARG_EXCLUDE})
    list(REMOVE_ITEM srcs ${dir}/${x})
  endforeach()
  set(incs ${dir} ${ARG_INCLUDES})
  if(EXISTS ${dir}/h)
    list(APPEND incs ${dir}/h)
  endif()
  if(srcs)
    add_library(${name} STATIC ${srcs})
  else()
    add_library(${name} INTERFACE)
  endif()
  get_target_property(kind ${name} TYPE)
  if(kind STREQUAL "INTERFACE_LIBRARY")
    target_include_directories(${name} INTERFACE ${incs})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  else()
    target_include_directories(${name} PUBLIC ${incs})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  endif()
endfunction()

# t120_shared_library(<target> <output name> WHOLE <components> [LIBS ...]
#                     MAP <version script>): a deliverable library holding all
# of WHOLE and what it uses of LIBS. Only the symbols its version script names
# leave it, and it binds its own symbols to itself, so its copy of the base
# library never mixes with another deliverable's.
function(t120_shared_library target outname)
  cmake_parse_arguments(ARG "" "MAP" "WHOLE;LIBS" ${ARGN})
  add_library(${target} SHARED ${CMAKE_SOURCE_DIR}/cmake/empty.c)
  set_target_properties(${target} PROPERTIES OUTPUT_NAME ${outname}
    C_VISIBILITY_PRESET hidden CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON LINK_DEPENDS ${ARG_MAP})
  target_link_options(${target} PRIVATE -Wl,-Bsymbolic -Wl,--version-script=${ARG_MAP})
  foreach(c ${ARG_WHOLE})
    get_target_property(kind ${c} TYPE)
    if(kind STREQUAL "STATIC_LIBRARY")
      target_link_libraries(${target} PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,${c}>")
    else()
      # A component with no sources yet has nothing to keep whole.
      target_link_libraries(${target} PRIVATE ${c})
    endif()
  endforeach()
  target_link_libraries(${target} PRIVATE ${ARG_LIBS})
endfunction()

# t120_add_tests(<dir> LIBS ...): one test program per *_test.cpp in <dir>.
function(t120_add_tests dir)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${dir}/*_test.cpp)
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR}/tests ${dir})
  string(REPLACE "/" "_" prefix "${rel}")
  foreach(src ${tests})
    get_filename_component(stem ${src} NAME_WE)
    set(exe "t_${prefix}_${stem}")
    add_executable(${exe} ${src})
    target_link_libraries(${exe} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
    target_include_directories(${exe} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
    target_compile_definitions(${exe} PRIVATE
      T120_SOURCE_DIR="${CMAKE_SOURCE_DIR}" T120_BINARY_DIR="${CMAKE_BINARY_DIR}")
    gtest_discover_tests(${exe} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
  endforeach()
endfunction()

# t120_add_fuzz(<name> <source> LIBS ...): a fuzz entry point
# (LLVMFuzzerTestOneInput). The sanitizer build replays its committed corpus
# tests/fuzz/corpus/<name> as a test; clang's libFuzzer can link the same
# source by hand.
function(t120_add_fuzz name src)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  set(exe "fuzz_${name}")
  add_executable(${exe} ${src} ${CMAKE_SOURCE_DIR}/tests/fuzz/replay_main.cpp)
  target_link_libraries(${exe} PRIVATE ${ARG_LIBS} Threads::Threads)
  add_test(NAME fuzz_replay.${name}
    COMMAND ${exe} ${CMAKE_SOURCE_DIR}/tests/fuzz/corpus/${name})
  set_tests_properties(fuzz_replay.${name} PROPERTIES TIMEOUT 600)
endfunction()
