# Tarvelo.dll must export exactly the names of the .def file, import nothing
# but system DLLs, and move no vector register to the stack with an aligned move.
include(${CMAKE_CURRENT_LIST_DIR}/exported_names.cmake)
execute_process(COMMAND ${OBJDUMP} -p ${DLL} OUTPUT_VARIABLE dump RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "objdump failed")
endif()

# Export name table lines look like "\t[   0] NN_AddDense".
string(REGEX MATCHALL "\t\\[ *[0-9]+\\] [A-Za-z0-9_@?$]+" entries "${dump}")
set(exported "")
foreach(entry ${entries})
  string(REGEX REPLACE "^.*\\] " "" name "${entry}")
  list(APPEND exported ${name})
endforeach()
list(SORT exported)
expect_def_names(${DEF} "${exported}")

string(REGEX MATCHALL "DLL Name: [^\n]+" imports "${dump}")
foreach(import ${imports})
  string(REGEX REPLACE "DLL Name: " "" dll "${import}")
  string(TOLOWER "${dll}" dll)
  if(NOT dll MATCHES "^(kernel32|user32|gdi32|msvcrt|ucrtbase|api-ms-win-crt-[a-z0-9-]+)\\.dll$")
    message(FATAL_ERROR "Tarvelo.dll needs ${dll}, which is not a system DLL")
  endif()
endforeach()
message(STATUS "imports: ${imports}")

# The shipped DLL carries no debug sections or symbol table: they live in
# Tarvelo.dll.debug beside it.
execute_process(COMMAND ${OBJDUMP} -h ${DLL} OUTPUT_VARIABLE sections RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "objdump -h failed")
endif()
string(REGEX MATCHALL "\\.debug_[a-z_]+" debug_sections "${sections}")
if(debug_sections)
  message(FATAL_ERROR "Tarvelo.dll still has debug sections: ${debug_sections}")
endif()
if(NOT sections MATCHES "\\.gnu_debuglink")
  message(FATAL_ERROR "Tarvelo.dll has no link to its debug file")
endif()
if(NOT EXISTS ${DLL}.debug)
  message(FATAL_ERROR "Tarvelo.dll.debug is missing")
endif()
execute_process(COMMAND ${OBJDUMP} -t ${DLL} OUTPUT_VARIABLE symbols)
if(NOT symbols MATCHES "no symbols")
  message(FATAL_ERROR "Tarvelo.dll still has a symbol table")
endif()
file(SIZE ${DLL} size)
message(STATUS "Tarvelo.dll: ${size} bytes, no debug sections")

# Windows keeps the stack 16-byte aligned, so an aligned ymm/zmm move to or
# from the stack faults; the vector kernels must spill with unaligned moves.
execute_process(COMMAND ${OBJDUMP} -d ${DLL} OUTPUT_VARIABLE code RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "objdump -d failed")
endif()
string(REGEX MATCH "vmov(ap[sd]|dqa(32|64)?)[ \t]+(%[yz]mm[0-9]+,[^\n]*\\(%r[sb]p\\)|[^\n]*\\(%r[sb]p\\),%[yz]mm[0-9]+)"
       aligned_spill "${code}")
if(aligned_spill)
  message(FATAL_ERROR "aligned vector move on the stack: ${aligned_spill}")
endif()
