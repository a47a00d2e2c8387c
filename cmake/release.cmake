# What the shipped library carries besides its code. Linux: a versioned
# SONAME (libtarvelo.so.MAJOR). Windows: a version resource; the debug
# sections and symbols (mostly the statically linked C++ runtime's) moved
# out of Tarvelo.dll into Tarvelo.dll.debug, which gdb finds through the
# DLL's debug link; and Tarvelo.pdb for the Windows debuggers, which read no
# DWARF.
if(WIN32)
  enable_language(RC)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/tarvelo_version.rc.in
    ${CMAKE_CURRENT_BINARY_DIR}/tarvelo_version.rc @ONLY)
  target_sources(tarvelo PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/tarvelo_version.rc)

  # GNU ld writes the PDB and records its GUID in the DLL's debug directory,
  # which the strip below keeps. GCC emits no CodeView, so the PDB holds the
  # public symbols (every export among them) and the section map, not types
  # or lines: enough for WinDbg and Visual Studio to name the functions in a
  # stack or a crash dump.
  target_link_options(tarvelo PRIVATE -Wl,--pdb=$<TARGET_FILE_DIR:tarvelo>/Tarvelo.pdb)
  set_property(TARGET tarvelo APPEND PROPERTY ADDITIONAL_CLEAN_FILES
    $<TARGET_FILE_DIR:tarvelo>/Tarvelo.pdb $<TARGET_FILE_DIR:tarvelo>/Tarvelo.dll.debug)

  if(NOT CMAKE_OBJCOPY)
    find_program(CMAKE_OBJCOPY x86_64-w64-mingw32-objcopy REQUIRED)
  endif()
  add_custom_command(TARGET tarvelo POST_BUILD
    COMMAND ${CMAKE_OBJCOPY} --only-keep-debug $<TARGET_FILE_NAME:tarvelo> $<TARGET_FILE_NAME:tarvelo>.debug
    COMMAND ${CMAKE_OBJCOPY} --strip-all --add-gnu-debuglink=$<TARGET_FILE_NAME:tarvelo>.debug
            $<TARGET_FILE_NAME:tarvelo>
    WORKING_DIRECTORY $<TARGET_FILE_DIR:tarvelo>
    COMMENT "Moving Tarvelo.dll's debug sections to Tarvelo.dll.debug"
    VERBATIM)
else()
  set_target_properties(tarvelo PROPERTIES VERSION ${TARVELO_VERSION} SOVERSION ${TARVELO_VERSION_MAJOR})
endif()
