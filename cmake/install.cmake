# Installs the headers, the library (with its import library, .def and
# debug files on Windows), the static library, a CMake package
# (find_package(Tarvelo) -> Tarvelo::Tarvelo and Tarvelo::TarveloStatic),
# pkg-config files (tarvelo, tarvelo-static) and the license.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# tarvelo_model.h's tarvelo_draw_weights calls sqrt in the host's own code,
# so a host of either library links the C math library (part of the C
# runtime on Windows).
if(WIN32)
  set(TARVELO_HOST_LIBRARIES "")
else()
  set(TARVELO_HOST_LIBRARIES m)
endif()
target_link_libraries(tarvelo INTERFACE ${TARVELO_HOST_LIBRARIES})

# The static library for hosts that link Tarvelo in: the shared library's
# objects, so the same code and the same bits. libtarvelo.a (libTarvelo.a
# beside the DLL's libTarvelo.dll.a on Windows); its hosts define
# TARVELO_STATIC, which tells tarvelo.h the exports are not imported from a
# DLL, and link the C++ runtime and the threads library it needs.
add_library(tarvelo_archive STATIC $<TARGET_OBJECTS:tarvelo_objects>)
if(WIN32)
  set_target_properties(tarvelo_archive PROPERTIES OUTPUT_NAME Tarvelo)
else()
  set_target_properties(tarvelo_archive PROPERTIES OUTPUT_NAME tarvelo)
endif()
set_target_properties(tarvelo_archive PROPERTIES EXPORT_NAME TarveloStatic)
target_include_directories(tarvelo_archive INTERFACE $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
  $<INSTALL_INTERFACE:include>)
target_compile_definitions(tarvelo_archive INTERFACE TARVELO_STATIC)
# The C++ runtime by name too, for hosts written in C, which CMake links
# with the C compiler's driver.
target_link_libraries(tarvelo_archive INTERFACE stdc++ Threads::Threads ${TARVELO_HOST_LIBRARIES})
if(WIN32)
  target_link_libraries(tarvelo_archive INTERFACE user32 gdi32 kernel32)
endif()

set_target_properties(tarvelo PROPERTIES EXPORT_NAME Tarvelo)
install(TARGETS tarvelo tarvelo_archive EXPORT TarveloTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES include/tarvelo.h include/tarvelo_loader.h include/tarvelo_model.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR})
if(WIN32)
  # For toolchains that make their own import library from it.
  install(FILES Tarvelo.def DESTINATION ${CMAKE_INSTALL_LIBDIR})
  # Beside the DLL, where gdb (through the debug link) and the Windows
  # debuggers (through the PDB's name in the DLL) look first.
  install(FILES $<TARGET_FILE_DIR:tarvelo>/Tarvelo.dll.debug $<TARGET_FILE_DIR:tarvelo>/Tarvelo.pdb
    DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

set(config_dir ${CMAKE_INSTALL_LIBDIR}/cmake/Tarvelo)
install(EXPORT TarveloTargets NAMESPACE Tarvelo:: DESTINATION ${config_dir})
configure_package_config_file(cmake/TarveloConfig.cmake.in ${CMAKE_CURRENT_BINARY_DIR}/TarveloConfig.cmake
  INSTALL_DESTINATION ${config_dir})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/TarveloConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/TarveloConfig.cmake ${CMAKE_CURRENT_BINARY_DIR}/TarveloConfigVersion.cmake
  DESTINATION ${config_dir})

# tarvelo.pc links the shared library (the DLL's import library on
# Windows); tarvelo-static.pc the static one, with what it needs.
if(WIN32)
  set(TARVELO_PC_LIBRARY Tarvelo)
  set(TARVELO_PC_STATIC_LIBRARIES "-lstdc++ -lpthread -luser32 -lgdi32 -lkernel32")
else()
  set(TARVELO_PC_LIBRARY tarvelo)
  set(TARVELO_PC_STATIC_LIBRARIES "-lstdc++ -lpthread -lm")
endif()
list(TRANSFORM TARVELO_HOST_LIBRARIES PREPEND " -l" OUTPUT_VARIABLE TARVELO_PC_HOST_LIBRARIES)
list(JOIN TARVELO_PC_HOST_LIBRARIES "" TARVELO_PC_HOST_LIBRARIES)
set(TARVELO_PC_ARCHIVE lib${TARVELO_PC_LIBRARY}.a)
configure_file(cmake/tarvelo.pc.in ${CMAKE_CURRENT_BINARY_DIR}/tarvelo.pc @ONLY)
configure_file(cmake/tarvelo-static.pc.in ${CMAKE_CURRENT_BINARY_DIR}/tarvelo-static.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/tarvelo.pc ${CMAKE_CURRENT_BINARY_DIR}/tarvelo-static.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
