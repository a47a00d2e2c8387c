# Shared by the export checks of both builds.

# The names the .def file lists, sorted.
function(names_from_def def out)
  file(STRINGS ${def} lines REGEX "^    NN_")
  set(names "")
  foreach(line ${lines})
    string(STRIP "${line}" name)
    list(APPEND names ${name})
  endforeach()
  list(SORT names)
  set(${out} ${names} PARENT_SCOPE)
endfunction()

# Fails unless `exported` (sorted) equals the .def file's names.
function(expect_def_names def exported)
  names_from_def(${def} expected)
  if(NOT "${exported}" STREQUAL "${expected}")
    message(FATAL_ERROR "exported names differ.\nexpected: ${expected}\nexported: ${exported}")
  endif()
  message(STATUS "exports: ${exported}")
endfunction()
