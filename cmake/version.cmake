# Reads the version from the public header, where TARVELO_VERSION_* is the
# one place it is written; included before project().
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/../include/tarvelo.h version_lines
  REGEX "^#define TARVELO_VERSION_(MAJOR|MINOR|PATCH) +[0-9]+$")
foreach(part MAJOR MINOR PATCH)
  string(REGEX MATCH "TARVELO_VERSION_${part} +([0-9]+)" _ "${version_lines}")
  if(CMAKE_MATCH_1 STREQUAL "")
    message(FATAL_ERROR "include/tarvelo.h defines no TARVELO_VERSION_${part}")
  endif()
  set(TARVELO_VERSION_${part} ${CMAKE_MATCH_1})
endforeach()
set(TARVELO_VERSION ${TARVELO_VERSION_MAJOR}.${TARVELO_VERSION_MINOR}.${TARVELO_VERSION_PATCH})
