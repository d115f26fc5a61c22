t120_add_fuzz(mcs_session ${CMAKE_CURRENT_LIST_DIR}/mcs_session_fuzz.cpp LIBS t120_mcs)
# The MCS provider loads libnetsvc.so from the program's directory.
add_dependencies(fuzz_mcs_session netsvc)
