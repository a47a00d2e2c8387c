# libtarvelo.so must export the names of the .def file and no other symbol:
# a stray C++ template symbol (a unique one above all) would keep the library
# from unloading.
include(${CMAKE_CURRENT_LIST_DIR}/exported_names.cmake)
execute_process(COMMAND nm -D --defined-only ${LIBRARY} OUTPUT_VARIABLE dump RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "nm failed")
endif()
string(REGEX MATCHALL "[0-9a-f]+ [A-Za-z] [A-Za-z0-9_.@]+" entries "${dump}")
set(exported "")
foreach(entry ${entries})
  string(REGEX REPLACE "^[0-9a-f]+ [A-Za-z] " "" name "${entry}")
  list(APPEND exported ${name})
endforeach()
list(SORT exported)
expect_def_names(${DEF} "${exported}")

# Hosts linked against libtarvelo.so record its SONAME, which names the major
# version of the header they were built with.
execute_process(COMMAND readelf -d ${LIBRARY} OUTPUT_VARIABLE dynamic RESULT_VARIABLE result)
if(NOT result EQUAL 0 OR NOT dynamic MATCHES "Library soname: \\[([^]]+)\\]")
  message(FATAL_ERROR "libtarvelo.so has no SONAME")
endif()
if(NOT CMAKE_MATCH_1 STREQUAL SONAME)
  message(FATAL_ERROR "SONAME is ${CMAKE_MATCH_1}, expected ${SONAME}")
endif()
message(STATUS "SONAME: ${CMAKE_MATCH_1}")
