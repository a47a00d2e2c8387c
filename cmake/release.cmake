# What the shipped library carries besides its code. Linux: a versioned
# SONAME (libtarvelo.so.MAJOR). Windows: a version resource, and the debug
# sections and symbols (mostly the statically linked C++ runtime's) moved
# out of Tarvelo.dll into Tarvelo.dll.debug, which a debugger finds through
# the DLL's debug link.
if(WIN32)
  enable_language(RC)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/tarvelo_version.rc.in
    ${CMAKE_CURRENT_BINARY_DIR}/tarvelo_version.rc @ONLY)
  target_sources(tarvelo PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/tarvelo_version.rc)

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
