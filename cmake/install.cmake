# Installs the headers, the library (with its import library, .def and
# debug files on Windows), a CMake package (find_package(Tarvelo) ->
# Tarvelo::Tarvelo), a pkg-config file and the license.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set_target_properties(tarvelo PROPERTIES EXPORT_NAME Tarvelo)
install(TARGETS tarvelo EXPORT TarveloTargets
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

if(WIN32)
  set(TARVELO_PC_LIBRARY Tarvelo)
else()
  set(TARVELO_PC_LIBRARY tarvelo)
endif()
configure_file(cmake/tarvelo.pc.in ${CMAKE_CURRENT_BINARY_DIR}/tarvelo.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/tarvelo.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
