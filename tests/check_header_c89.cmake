# Compiles tests/host/c89_host.c with COMPILER as C89 under -pedantic
# -Werror, links it against LIBRARY and runs it.
find_program(compiler_path ${COMPILER})
if(NOT compiler_path)
  message(FATAL_ERROR "${COMPILER} is not installed (scripts/setup.sh installs it)")
endif()
get_filename_component(library_dir ${LIBRARY} DIRECTORY)
file(MAKE_DIRECTORY ${WORK})
set(program ${WORK}/c89_host)
execute_process(COMMAND ${compiler_path} -std=c89 -pedantic -Werror -Wall -Wextra -I${INCLUDE} ${SOURCE}
                        ${LIBRARY} -Wl,-rpath,${library_dir} -o ${program}
                RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${COMPILER} -std=c89 -pedantic -Werror refuses tarvelo.h:\n${out}${err}")
endif()
execute_process(COMMAND ${program} RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "the C89 host fails:\n${out}${err}")
endif()
message(STATUS "${out}")
