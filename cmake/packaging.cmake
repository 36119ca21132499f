# Operations packaging: the version the command reports, man pages, bash completion, systemd
# units and the Debian package (`make package`, or `cpack -G DEB` in the build directory).
# Included from the top-level CMakeLists.txt after the targets and their install() rules: the
# package holds what `cmake --install` installs, plus the files installed here.
#
#   <mandir>/man1/tessel.1.gz, man3/libtsc.3.gz   from packaging/man/*.scd (scdoc)
#   <datadir>/bash-completion/completions/tessel
#   <prefix>/lib/systemd/system/tessel-ipcd.service, tessel-tasks@.service
#   <prefix>/lib/sysusers.d/tessel.conf            the services' account
#   <docdir>/copyright, changelog.gz
#   <datadir>/tessel/monitoring/tessel-dashboard.json, tessel-alerts.yml   dashboard, alert rules
#   <docdir>/metrics.md                            the metrics, their labels and their use

target_compile_definitions(tessel PRIVATE TESSEL_VERSION="${PROJECT_VERSION}"
  TSC_LIBRARY_VERSION="${PROJECT_VERSION}")

set(TSC_PACKAGING_DIR ${CMAKE_SOURCE_DIR}/packaging)
set(TSC_PACKAGE_NAME tessel)
# Where the task-service program is installed: the install rules set TSC_TASKSVC_DIR; a tree
# whose rules do not install it gets it in <libexecdir>/tessel here.
if(NOT DEFINED TSC_TASKSVC_DIR)
  set(TSC_TASKSVC_DIR ${CMAKE_INSTALL_LIBEXECDIR}/tessel)
  if(TARGET tessel-tasksvc)
    install(TARGETS tessel-tasksvc RUNTIME DESTINATION ${TSC_TASKSVC_DIR} COMPONENT runtime)
  endif()
endif()

# ---- man pages ----
find_program(TSC_SCDOC scdoc)
find_program(TSC_GZIP gzip REQUIRED)
if(TSC_SCDOC)
  set(tsc_man_outputs)
  foreach(page tessel.1 libtsc.3)
    set(out ${CMAKE_BINARY_DIR}/man/${page}.gz)
    add_custom_command(OUTPUT ${out}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
      COMMAND ${TSC_SCDOC} < ${TSC_PACKAGING_DIR}/man/${page}.scd > ${CMAKE_BINARY_DIR}/man/${page}
      COMMAND ${TSC_GZIP} -9nf ${CMAKE_BINARY_DIR}/man/${page}
      DEPENDS ${TSC_PACKAGING_DIR}/man/${page}.scd
      COMMENT "man page ${page}" VERBATIM)
    list(APPEND tsc_man_outputs ${out})
  endforeach()
  add_custom_target(tessel_manpages ALL DEPENDS ${tsc_man_outputs})
  install(FILES ${CMAKE_BINARY_DIR}/man/tessel.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
    COMPONENT runtime)
  install(FILES ${CMAKE_BINARY_DIR}/man/libtsc.3.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man3
    COMPONENT development)
else()
  message(WARNING "scdoc not found (make deps installs it): no man pages")
endif()

# ---- bash completion ----
install(FILES ${TSC_PACKAGING_DIR}/completion/tessel
  DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions COMPONENT runtime)

# ---- monitoring: a dashboard and alert rules for the metrics ----
install(FILES ${TSC_PACKAGING_DIR}/monitoring/tessel-dashboard.json
  ${TSC_PACKAGING_DIR}/monitoring/tessel-alerts.yml
  DESTINATION ${CMAKE_INSTALL_DATADIR}/tessel/monitoring COMPONENT runtime)
install(FILES ${CMAKE_SOURCE_DIR}/docs/metrics.md
  DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${TSC_PACKAGE_NAME} COMPONENT runtime)

# ---- systemd units, written at install time for the prefix of that install ----
set(tsc_units ${CMAKE_BINARY_DIR}/systemd)
install(CODE "
  set(TSC_UNIT_BINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
  set(TSC_UNIT_TASKSVC \"\${CMAKE_INSTALL_PREFIX}/${TSC_TASKSVC_DIR}/tessel-tasksvc\")
  configure_file(${TSC_PACKAGING_DIR}/systemd/tessel-ipcd.service.in
    ${tsc_units}/tessel-ipcd.service @ONLY)
  configure_file(${TSC_PACKAGING_DIR}/systemd/tessel-tasks@.service.in
    ${tsc_units}/tessel-tasks@.service @ONLY)
" COMPONENT runtime)
install(FILES ${tsc_units}/tessel-ipcd.service ${tsc_units}/tessel-tasks@.service
  DESTINATION lib/systemd/system COMPONENT runtime)
install(FILES ${TSC_PACKAGING_DIR}/systemd/tessel.sysusers DESTINATION lib/sysusers.d
  RENAME tessel.conf COMPONENT runtime)

# ---- lintian overrides, each with the reason ----
install(FILES ${TSC_PACKAGING_DIR}/lintian/tessel DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
  COMPONENT runtime)

# ---- Debian documentation files ----
configure_file(${TSC_PACKAGING_DIR}/changelog ${CMAKE_BINARY_DIR}/debian/changelog @ONLY)
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/debian/changelog.gz
  COMMAND ${TSC_GZIP} -9nc ${CMAKE_BINARY_DIR}/debian/changelog > ${CMAKE_BINARY_DIR}/debian/changelog.gz
  DEPENDS ${CMAKE_BINARY_DIR}/debian/changelog VERBATIM)
add_custom_target(tessel_changelog ALL DEPENDS ${CMAKE_BINARY_DIR}/debian/changelog.gz)
install(FILES ${TSC_PACKAGING_DIR}/copyright ${CMAKE_BINARY_DIR}/debian/changelog.gz
  DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${TSC_PACKAGE_NAME} COMPONENT runtime)

# ---- the Debian package ----
# `make package` builds what the package holds first; the package itself never rebuilds the
# tree (CPack's preinstall step would otherwise build every test).
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${TSC_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Tessel developers")
set(CPACK_PACKAGE_CONTACT "Tessel developers <tessel@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "common library and administration command of the Tessel server")
set(CPACK_PACKAGE_DESCRIPTION
  "libtsc is the common library of the Tessel process-data server: the profile\n\
store, the task service and cluster sharing, the tsc runtime (environment\n\
table, configuration files, IPC by identifiers, files with record locks) and\n\
the snapshot list, with its C headers, pkg-config and CMake files.\n\
.\n\
The package also holds the tessel administration command, the task-service\n\
program, systemd units for the IPC server and a group's task service, man\n\
pages and bash completion.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://example.org/tessel")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The postinst makes the services' account with systemd-sysusers; the Python module it carries
# needs Python 3 (python.cmake).
list(APPEND CPACK_DEBIAN_PACKAGE_DEPENDS "systemd | systemd-standalone-sysusers | systemd-sysusers")
list(JOIN CPACK_DEBIAN_PACKAGE_DEPENDS ", " CPACK_DEBIAN_PACKAGE_DEPENDS)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
# The installed programs are stripped; their debug information goes to tessel-dbgsym.
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${TSC_PACKAGING_DIR}/postinst ${TSC_PACKAGING_DIR}/prerm
  ${TSC_PACKAGING_DIR}/postrm ${TSC_PACKAGING_DIR}/triggers)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)

# The package test: build, extract, run, lintian (skipped without dpkg-deb or lintian).
if(TSC_TESTS AND NOT TSC_SANITIZE AND NOT TSC_TSAN)
  enable_testing()
  add_test(NAME package_deb COMMAND ${CMAKE_SOURCE_DIR}/scripts/package_test.sh ${CMAKE_BINARY_DIR})
  set_tests_properties(package_deb PROPERTIES TIMEOUT 300 SKIP_RETURN_CODE 77 RUN_SERIAL ON)
endif()
