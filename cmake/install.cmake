# The installation, correct for any prefix, also one given only at install time
# (`cmake --install build --prefix X`): nothing installed names the configure-time prefix.
#
#   <bindir>/tessel                       the administrator command
#   <libexecdir>/tessel/tessel-tasksvc    the task-service program (found by the library)
#   <libdir>/libtsc.so.1.0.0, .so.1, .so  the library (one version node of symbols, LIBTSC_1)
#   <includedir>/tsc/*.h                  the public headers
#   <libdir>/pkgconfig/libtsc.pc          pkg-config, with the install's absolute prefix
#                                         (a /usr install: /usr/lib/<triplet>/pkgconfig)
#   <libdir>/cmake/libtsc/                the CMake package: find_package(libtsc CONFIG) gives
#                                         the imported target libtsc::tsc
#
# Every rule names a component, so that a packager can split them (the Debian packages do:
# libtsc1 = library, libtsc-dev = development, tessel = runtime + ocf + python); a plain
# install installs them all.
#   library       the shared library and its soname link, nothing else
#   development   headers, the .so link, pkg-config and CMake files, libtsc(3)
#   runtime       the command, the task-service program and what operates them
include(CMakePackageConfigHelpers)

# Installed programs find the installed library relative to themselves.
if(TSC_INSTALL_RPATH)
  file(RELATIVE_PATH tsc_bin_to_lib /prefix/${CMAKE_INSTALL_BINDIR} /prefix/${CMAKE_INSTALL_LIBDIR})
  file(RELATIVE_PATH tsc_tasksvc_to_lib /prefix/${TSC_TASKSVC_DIR} /prefix/${CMAKE_INSTALL_LIBDIR})
  set_target_properties(tessel PROPERTIES INSTALL_RPATH "$ORIGIN/${tsc_bin_to_lib}")
  if(TARGET tessel-tasksvc)
    set_target_properties(tessel-tasksvc PROPERTIES INSTALL_RPATH "$ORIGIN/${tsc_tasksvc_to_lib}")
  endif()
endif()

install(TARGETS tsc EXPORT libtscTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT library NAMELINK_COMPONENT development
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/tsc)
install(TARGETS tessel RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
if(TARGET tessel-tasksvc)
  install(TARGETS tessel-tasksvc RUNTIME DESTINATION ${TSC_TASKSVC_DIR} COMPONENT runtime)
endif()
install(DIRECTORY ${CMAKE_SOURCE_DIR}/include/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/tsc
  COMPONENT development FILES_MATCHING PATTERN "*.h")

# pkg-config: written at install time with the prefix of that install (`--prefix X` or the
# package's /usr), so that its paths are plain absolute paths without "..". An install into
# /usr on a multiarch system (the Debian package) puts it in /usr/lib/<triplet>/pkgconfig,
# where pkg-config for that architecture alone looks; any other prefix in <libdir>/pkgconfig.
set(TSC_PC_MULTIARCH_DIR "")
if(CMAKE_LIBRARY_ARCHITECTURE)
  set(TSC_PC_MULTIARCH_DIR "lib/${CMAKE_LIBRARY_ARCHITECTURE}/pkgconfig")
endif()
install(CODE "
  set(TSC_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  set(CMAKE_INSTALL_LIBDIR ${CMAKE_INSTALL_LIBDIR})
  set(CMAKE_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR})
  set(PROJECT_VERSION ${PROJECT_VERSION})
  configure_file(${CMAKE_SOURCE_DIR}/cmake/libtsc.pc.in ${CMAKE_BINARY_DIR}/libtsc.pc @ONLY)
  set(tsc_pc_dir \"${CMAKE_INSTALL_LIBDIR}/pkgconfig\")
  if(\"\${CMAKE_INSTALL_PREFIX}\" STREQUAL \"/usr\" AND NOT \"${TSC_PC_MULTIARCH_DIR}\" STREQUAL \"\")
    set(tsc_pc_dir \"${TSC_PC_MULTIARCH_DIR}\")
  endif()
  file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/\${tsc_pc_dir}\" TYPE FILE
    PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ FILES ${CMAKE_BINARY_DIR}/libtsc.pc)
" COMPONENT development)

# The CMake package.
set(TSC_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/libtsc)
install(EXPORT libtscTargets NAMESPACE libtsc:: DESTINATION ${TSC_CMAKE_DIR}
  FILE libtscTargets.cmake COMPONENT development)
configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/libtscConfig.cmake.in
  ${CMAKE_BINARY_DIR}/libtscConfig.cmake INSTALL_DESTINATION ${TSC_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/libtscConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/libtscConfig.cmake ${CMAKE_BINARY_DIR}/libtscConfigVersion.cmake
  DESTINATION ${TSC_CMAKE_DIR} COMPONENT development)
