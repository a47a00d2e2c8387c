# Installs the built project into a scratch prefix, then builds and runs an
# outside project against it with find_package, and (on Linux) with
# pkg-config, against the shared and the static library, which must train
# the same weights. A cross build's hosts run under its EMULATOR.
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
set(expected lib/cmake/Tarvelo/TarveloConfig.cmake lib/pkgconfig/tarvelo.pc lib/pkgconfig/tarvelo-static.pc
    share/doc/Tarvelo/LICENSE)
# Every public header, so that a new one cannot be left out of the install.
file(GLOB headers RELATIVE ${SOURCE} ${SOURCE}/include/*.h)
list(APPEND expected ${headers})
if(WINDOWS)
  list(APPEND expected bin/Tarvelo.dll bin/Tarvelo.dll.debug bin/Tarvelo.pdb lib/Tarvelo.def lib/libTarvelo.a)
else()
  include(${SOURCE}/cmake/version.cmake)
  list(APPEND expected lib/libtarvelo.so lib/libtarvelo.so.${TARVELO_VERSION_MAJOR} lib/libtarvelo.a)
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

# A sanitized build's objects need the sanitizers' runtimes in every host
# that links them: its static library above all.
set(sanitize_flags)
if(SANITIZE)
  set(sanitize_flags -fsanitize=${SANITIZE})
endif()

# Runs a consumer and returns its weight fingerprint in `var`.
function(run_consumer var)
  execute_process(COMMAND ${ARGN} WORKING_DIRECTORY ${WORK} RESULT_VARIABLE result OUTPUT_VARIABLE out
                  ERROR_VARIABLE err)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "failed: ${ARGN}\n${out}\n${err}")
  endif()
  if(NOT out MATCHES "fingerprint ([0-9a-f]+)")
    message(FATAL_ERROR "${ARGN} printed no fingerprint:\n${out}")
  endif()
  set(${var} ${CMAKE_MATCH_1} PARENT_SCOPE)
endfunction()

# The CMake package's two targets: the shared and the static library.
foreach(kind shared static)
  if(kind STREQUAL "static")
    set(link_static ON)
  else()
    set(link_static OFF)
  endif()
  set(configure ${CMAKE_COMMAND} -S ${SOURCE}/tests/install/consumer -B ${WORK}/consumer_${kind}
      -DCMAKE_PREFIX_PATH=${WORK}/prefix -DTARVELO_STATIC=${link_static}
      "-DCMAKE_C_FLAGS=${sanitize_flags}" "-DCMAKE_EXE_LINKER_FLAGS=${sanitize_flags}")
  if(TOOLCHAIN)
    list(APPEND configure -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN})
  endif()
  run(${configure})
  run(${CMAKE_COMMAND} --build ${WORK}/consumer_${kind})
endforeach()

if(WINDOWS)
  # The DLL goes where a Windows host finds it: beside the executable.
  file(COPY ${WORK}/prefix/bin/Tarvelo.dll DESTINATION ${WORK}/consumer_shared)
  run_consumer(shared ${EMULATOR} ${WORK}/consumer_shared/consumer.exe)
  # No Tarvelo.dll beside the static host: it has the library in it.
  run_consumer(static ${EMULATOR} ${WORK}/consumer_static/consumer.exe)
  set(fingerprints "${shared}" "${static}")
else()
  # Started from its build tree, a CMake host finds the library through
  # the run path CMake gives it.
  run_consumer(shared ${EMULATOR} ${WORK}/consumer_shared/consumer)
  run_consumer(static ${EMULATOR} ${WORK}/consumer_static/consumer)
  set(fingerprints "${shared}" "${static}")
  # pkg-config hosts of either library, as README.md builds them: the
  # shared library found at run time through the run path given at link.
  foreach(package tarvelo tarvelo-static)
    execute_process(COMMAND ${CMAKE_COMMAND} -E env PKG_CONFIG_PATH=${WORK}/prefix/lib/pkgconfig
                            pkg-config --cflags --libs ${package}
      RESULT_VARIABLE result OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT result EQUAL 0)
      message(FATAL_ERROR "pkg-config does not know ${package}")
    endif()
    separate_arguments(flags UNIX_COMMAND "${flags}")
    run(${C_COMPILER} ${sanitize_flags} ${SOURCE}/tests/install/consumer/main.c ${flags} -Wl,-rpath,${WORK}/prefix/lib
        -o ${WORK}/consumer_${package})
    run_consumer(fingerprint ${EMULATOR} ${WORK}/consumer_${package})
    list(APPEND fingerprints ${fingerprint})
  endforeach()
  # A run-time loading host needs the installed headers alone.
  execute_process(COMMAND ${CMAKE_COMMAND} -E env PKG_CONFIG_PATH=${WORK}/prefix/lib/pkgconfig
                          pkg-config --cflags tarvelo
    OUTPUT_VARIABLE cflags OUTPUT_STRIP_TRAILING_WHITESPACE)
  separate_arguments(cflags UNIX_COMMAND "${cflags}")
  run(${C_COMPILER} ${sanitize_flags} ${SOURCE}/examples/c/xor_runtime_loading.c ${cflags} -ldl
      -o ${WORK}/xor_runtime_loading)
  run(${EMULATOR} ${WORK}/xor_runtime_loading ${WORK}/prefix/lib/libtarvelo.so)
endif()
# The static hosts name no shared library of Tarvelo.
file(GLOB static_hosts ${WORK}/consumer_static/consumer ${WORK}/consumer_static/consumer.exe
     ${WORK}/consumer_tarvelo-static)
foreach(host ${static_hosts})
  file(STRINGS ${host} names REGEX "libtarvelo\\.so|Tarvelo\\.dll")
  if(names)
    message(FATAL_ERROR "${host} links the shared library: ${names}")
  endif()
endforeach()
# The static library is the shared one's objects: the same trained bits.
list(REMOVE_DUPLICATES fingerprints)
list(LENGTH fingerprints count)
if(NOT count EQUAL 1)
  message(FATAL_ERROR "the libraries train different weights: fingerprints ${fingerprints}")
endif()
