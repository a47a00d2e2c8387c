# Installs the built project into a scratch prefix, then builds and runs an
# outside project against it with find_package, and (on Linux) with
# pkg-config.
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
function(run)
  # In the scratch folder: the consumer writes a model file where it runs.
  execute_process(COMMAND ${ARGN} WORKING_DIRECTORY ${WORK} RESULT_VARIABLE result OUTPUT_VARIABLE out
                  ERROR_VARIABLE err)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "failed: ${ARGN}\n${out}\n${err}")
  endif()
  message(STATUS "${out}")
endfunction()

run(${CMAKE_COMMAND} --install ${BUILD} --prefix ${WORK}/prefix)
set(expected lib/cmake/Tarvelo/TarveloConfig.cmake lib/pkgconfig/tarvelo.pc share/doc/Tarvelo/LICENSE)
# Every public header, so that a new one cannot be left out of the install.
file(GLOB headers RELATIVE ${SOURCE} ${SOURCE}/include/*.h)
list(APPEND expected ${headers})
if(EMULATOR)
  list(APPEND expected bin/Tarvelo.dll bin/Tarvelo.dll.debug bin/Tarvelo.pdb lib/Tarvelo.def)
else()
  include(${SOURCE}/cmake/version.cmake)
  list(APPEND expected lib/libtarvelo.so lib/libtarvelo.so.${TARVELO_VERSION_MAJOR})
  # The .def file serves Windows toolchains only.
  if(EXISTS ${WORK}/prefix/lib/Tarvelo.def)
    message(FATAL_ERROR "Tarvelo.def is installed on Linux")
  endif()
endif()
foreach(file ${expected})
  if(NOT EXISTS ${WORK}/prefix/${file})
    message(FATAL_ERROR "not installed: ${file}")
  endif()
endforeach()

set(configure ${CMAKE_COMMAND} -S ${SOURCE}/tests/install/consumer -B ${WORK}/consumer
    -DCMAKE_PREFIX_PATH=${WORK}/prefix)
if(TOOLCHAIN)
  list(APPEND configure -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN})
endif()
run(${configure})
run(${CMAKE_COMMAND} --build ${WORK}/consumer)

if(EMULATOR)
  # The DLL goes where a Windows host finds it: beside the executable.
  file(COPY ${WORK}/prefix/bin/Tarvelo.dll DESTINATION ${WORK}/consumer)
  run(${EMULATOR} ${WORK}/consumer/consumer.exe)
else()
  run(${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${WORK}/prefix/lib ${WORK}/consumer/consumer)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env PKG_CONFIG_PATH=${WORK}/prefix/lib/pkgconfig
                          pkg-config --cflags --libs tarvelo
    RESULT_VARIABLE result OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "pkg-config does not know tarvelo")
  endif()
  separate_arguments(flags UNIX_COMMAND "${flags}")
  run(cc ${SOURCE}/tests/install/consumer/main.c ${flags} -o ${WORK}/consumer_pc)
  run(${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${WORK}/prefix/lib ${WORK}/consumer_pc)
  # A run-time loading host needs the installed headers alone.
  execute_process(COMMAND ${CMAKE_COMMAND} -E env PKG_CONFIG_PATH=${WORK}/prefix/lib/pkgconfig
                          pkg-config --cflags tarvelo
    OUTPUT_VARIABLE cflags OUTPUT_STRIP_TRAILING_WHITESPACE)
  separate_arguments(cflags UNIX_COMMAND "${cflags}")
  run(cc ${SOURCE}/examples/c/xor_runtime_loading.c ${cflags} -ldl -o ${WORK}/xor_runtime_loading)
  run(${WORK}/xor_runtime_loading ${WORK}/prefix/lib/libtarvelo.so)
endif()
