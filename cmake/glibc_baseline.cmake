# libtarvelo.so for every mainstream Linux: it loads on every glibc since
# the baseline of its processor, whatever newer glibc and GCC build it, and
# needs no libstdc++ or libgcc_s of the user's system. The baselines are
# the manylinux ones: glibc 2.17 on x86-64 (manylinux2014), 2.28 on
# aarch64 (manylinux_2_28).
#
# - libstdc++ and libgcc's unwinder are linked in (-static-libstdc++
#   -static-libgcc); tarvelo.map keeps them out of the exports.
# - --gc-sections drops the parts of libstdc++'s archive members that
#   nothing calls (std::random_device among them, which would need
#   getentropy and arc4random, glibc 2.25 and 2.36).
# - src/platform/static_runtime_linux.cpp provides what that copy of the
#   runtime takes from glibc 2.32 and 2.35 (__libc_single_threaded,
#   _dl_find_object).
# - The unwinder's weak references to pthread_once and __pthread_key_create
#   are bound to their oldest versions in libpthread.so.0, where every glibc
#   before 2.34 has them and every later one still answers for them
#   (libc.so.6 keeps those versions): the linker sees a stub
#   libpthread.so.0 that defines them at that version before it sees glibc's
#   libc.so.6, whose default versions are 2.34's. The oldest version is the
#   processor's first glibc: GLIBC_2.2.5 on x86-64, GLIBC_2.17 on aarch64
#   (an aarch64 glibc has no 2.2.5, and a library that asked for it would
#   not load). The stub serves the link only; the library loads the
#   system's libpthread.so.0.
#
# tests/check_glibc_baseline.py holds the baselines and checks every
# versioned symbol the library needs against its processor's; python/setup.py
# tags the wheel from the same requirements, read from the library.
#
# Sanitizer builds keep the system's runtime libraries: their runtimes
# intercept it, and they are never shipped. A processor not named below
# keeps them too: its first glibc version is not known here.
function(tarvelo_link_for_glibc_baseline target)
  if(WIN32 OR TARVELO_SANITIZE OR NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    return()
  endif()
  # The processor's first glibc symbol version.
  if(TARVELO_PROCESSOR STREQUAL "x86_64")
    set(first_glibc_version GLIBC_2.2.5)
  elseif(TARVELO_PROCESSOR STREQUAL "aarch64")
    set(first_glibc_version GLIBC_2.17)
  else()
    message(STATUS "libtarvelo.so for ${TARVELO_PROCESSOR} uses the build system's C++ runtime "
                   "(cmake/glibc_baseline.cmake knows no glibc baseline for it)")
    return()
  endif()
  set(stub_dir ${CMAKE_CURRENT_BINARY_DIR}/link-stubs)
  file(CONFIGURE OUTPUT ${stub_dir}/libpthread_stub.c CONTENT
    "/* Link-time stand-in for libpthread.so.0 (cmake/glibc_baseline.cmake). */\nint pthread_once(void) { return 0; }\nint __pthread_key_create(void) { return 0; }\n")
  file(CONFIGURE OUTPUT ${stub_dir}/libpthread_stub.map CONTENT
    "${first_glibc_version} {\n  global: pthread_once; __pthread_key_create;\n  local: *;\n};\n")
  add_library(tarvelo_libpthread_stub SHARED ${stub_dir}/libpthread_stub.c)
  set_target_properties(tarvelo_libpthread_stub PROPERTIES
    LIBRARY_OUTPUT_DIRECTORY ${stub_dir} NO_SONAME ON LINK_DEPENDS ${stub_dir}/libpthread_stub.map)
  target_link_options(tarvelo_libpthread_stub PRIVATE -nostdlib -Wl,-soname,libpthread.so.0
    -Wl,--version-script=${stub_dir}/libpthread_stub.map)

  target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/src/platform/static_runtime_linux.cpp)
  add_dependencies(${target} tarvelo_libpthread_stub)
  # The stub's path as a link option, ahead of glibc's libraries (a linked
  # target would also put its folder in the library's run path).
  target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc -Wl,--gc-sections
    -Wl,--no-as-needed $<TARGET_FILE:tarvelo_libpthread_stub>)
  # Relinked when the stub changes (its version node, say), which a link
  # option alone does not make a dependency.
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS $<TARGET_FILE:tarvelo_libpthread_stub>)
  set(TARVELO_GLIBC_BASELINE_LINKED ON PARENT_SCOPE)
endfunction()
