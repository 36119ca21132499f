# Operations packaging: the version the command reports, man pages, bash completion, systemd
# units and the Debian packages libtsc1, libtsc-dev and tessel (`make package`, or `cpack -G DEB`
# in the build directory).
# Included from the top-level CMakeLists.txt after the targets and their install() rules: the
# package holds what `cmake --install` installs, plus the files installed here.
#
#   <mandir>/man1/tessel.1.gz, man3/libtsc.3.gz   from packaging/man/*.scd (scdoc)
#   <datadir>/bash-completion/completions/tessel
#   <prefix>/lib/systemd/system/tessel-ipcd.service, tessel-tasks@.service
#   <prefix>/lib/sysusers.d/tessel.conf            the services' account
#   <datadir>/doc/<package>/copyright, changelog.Debian.gz   for each Debian package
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

# The packages' version: the release and a Debian revision. The revision lets the split
# packages name what came before them: release 1.0.0 was first packaged as one package tessel
# 1.0.0 holding the library, which libtsc1 and libtsc-dev now take over (Replaces/Breaks below).
set(TSC_DEB_REVISION 1)
set(TSC_DEB_VERSION ${PROJECT_VERSION}-${TSC_DEB_REVISION})

# ---- Debian documentation files: every package carries the copyright and the changelog ----
configure_file(${TSC_PACKAGING_DIR}/changelog ${CMAKE_BINARY_DIR}/debian/changelog @ONLY)
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/debian/changelog.Debian.gz
  COMMAND ${TSC_GZIP} -9nc ${CMAKE_BINARY_DIR}/debian/changelog > ${CMAKE_BINARY_DIR}/debian/changelog.Debian.gz
  DEPENDS ${CMAKE_BINARY_DIR}/debian/changelog VERBATIM)
add_custom_target(tessel_changelog ALL DEPENDS ${CMAKE_BINARY_DIR}/debian/changelog.Debian.gz)
foreach(pair "runtime;${TSC_PACKAGE_NAME}" "library;libtsc1" "development;libtsc-dev")
  list(GET pair 0 component)
  list(GET pair 1 package)
  install(FILES ${TSC_PACKAGING_DIR}/copyright ${CMAKE_BINARY_DIR}/debian/changelog.Debian.gz
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} COMPONENT ${component})
endforeach()

# ---- the Debian packages ----
# Three packages, split as the library's soname asks, each from install components:
#   libtsc1      component library: libtsc.so.1.0.0 and its soname link, with a shlibs file
#                and an ldconfig trigger (no maintainer scripts)
#   libtsc-dev   component development: headers, the .so link, pkg-config and CMake files
#   tessel       components runtime, ocf and python: the command, the task-service program,
#                units, account, completion, man page, monitoring files, the cluster agent
#                and the Python package, with the maintainer scripts of the units
# Each ELF-carrying package gets its -dbgsym companion (libtsc1-dbgsym, tessel-dbgsym).
#
# `make package` builds what the packages hold first; packaging never rebuilds the tree
# (CPack's preinstall step would otherwise build every test).
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${TSC_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEBIAN_PACKAGE_RELEASE ${TSC_DEB_REVISION})
set(CPACK_PACKAGE_VENDOR "Tessel developers")
set(CPACK_PACKAGE_CONTACT "Tessel developers <tessel@example.org>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SOURCE ${TSC_PACKAGE_NAME})
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://example.org/tessel")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Shared-library dependencies come from dpkg-shlibdeps; the build's own library is found in
# the build tree and named explicitly below (libtsc1 (= version)).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR})
# A shlibs file for the package that holds a shared library (libtsc1 alone).
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ONE_PER_GROUP)
set(CPACK_COMPONENTS_ALL library development runtime ocf python)
include(CPackComponent)
cpack_add_component_group(lib)
cpack_add_component_group(dev)
cpack_add_component_group(tools)
cpack_add_component(library GROUP lib)
cpack_add_component(development GROUP dev)
cpack_add_component(runtime GROUP tools)
cpack_add_component(ocf GROUP tools)
cpack_add_component(python GROUP tools)

# Descriptions: the summary line, then paragraphs separated by an empty line (CPack indents
# them as the control file wants).
set(tsc_about_library "libtsc is the common library of the Tessel process-data server: the profile
store, the task service and cluster sharing, the tsc runtime (environment
table, configuration files, IPC by identifiers, files with record locks) and
the snapshot list.")

# libtsc1: the shared library alone.
set(CPACK_DEBIAN_LIB_PACKAGE_NAME libtsc1)
set(CPACK_DEBIAN_LIB_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_LIB_DESCRIPTION "common library of the Tessel process-data server
${tsc_about_library}

This package holds the shared library.")
set(CPACK_DEBIAN_LIB_DEBUGINFO_PACKAGE ON)
# The library, and (libtsc-dev) the headers, pkg-config and CMake files, were in the one
# package tessel before the split: an upgrade takes them over from it.
set(tsc_before_split "tessel (<< 1.0.0-1~)")
set(CPACK_DEBIAN_LIB_PACKAGE_REPLACES "${tsc_before_split}")
set(CPACK_DEBIAN_LIB_PACKAGE_BREAKS "${tsc_before_split}")
# An ldconfig trigger instead of maintainer scripts. CPack writes a postinst and a postrm
# that call ldconfig into a library package unless the package names its own; naming two that
# do not exist (packaging/libtsc1/none/) keeps them out.
set(CPACK_DEBIAN_LIB_PACKAGE_CONTROL_EXTRA ${TSC_PACKAGING_DIR}/libtsc1/triggers
  ${TSC_PACKAGING_DIR}/libtsc1/none/postinst ${TSC_PACKAGING_DIR}/libtsc1/none/postrm)

# libtsc-dev: what a client builds with.
set(CPACK_DEBIAN_DEV_PACKAGE_NAME libtsc-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libtsc1 (= ${TSC_DEB_VERSION})")
set(CPACK_DEBIAN_DEV_DESCRIPTION "common library of the Tessel process-data server - development files
${tsc_about_library}

This package holds the C headers, the pkg-config file, the CMake package
(find_package(libtsc) gives libtsc::tsc) and the libtsc(3) man page.")
set(CPACK_DEBIAN_DEV_PACKAGE_SHLIBDEPS OFF)
set(CPACK_DEBIAN_DEV_PACKAGE_REPLACES "${tsc_before_split}")
set(CPACK_DEBIAN_DEV_PACKAGE_BREAKS "${tsc_before_split}")

# tessel: the command and the services, with the units' maintainer scripts.
set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME ${TSC_PACKAGE_NAME})
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION admin)
# The postinst makes the services' account with systemd-sysusers; the Python package needs
# Python 3 (python.cmake gives the python component's dependencies).
set(tsc_tools_depends "libtsc1 (= ${TSC_DEB_VERSION})"
  "systemd | systemd-standalone-sysusers | systemd-sysusers" ${TSC_PYTHON_PACKAGE_DEPENDS})
list(JOIN tsc_tools_depends ", " CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS)
set(CPACK_DEBIAN_TOOLS_DESCRIPTION "administration command and services of the Tessel process-data server
The tessel administration command, the task-service program, systemd units
for the IPC server and a group's task service, the services' account, man
page, bash completion, monitoring dashboard and alert rules, the cluster
resource agent ocf:tessel:group and the Python package tessel.")
set(CPACK_DEBIAN_TOOLS_DEBUGINFO_PACKAGE ON)
set(CPACK_DEBIAN_TOOLS_PACKAGE_CONTROL_EXTRA ${TSC_PACKAGING_DIR}/tessel/postinst
  ${TSC_PACKAGING_DIR}/tessel/prerm ${TSC_PACKAGING_DIR}/tessel/postrm)
# The -dbgsym packages as CPack makes them need their md5sums and documentation put right.
set(CPACK_POST_BUILD_SCRIPTS ${TSC_PACKAGING_DIR}/dbgsym.cmake)
include(CPack)

# The package test: build, check, extract, run, lintian (skipped without dpkg-deb or lintian).
# CPack and lintian take minutes on a loaded machine: a generous limit.
if(TSC_TESTS AND NOT TSC_SANITIZE AND NOT TSC_TSAN)
  enable_testing()
  add_test(NAME package_deb COMMAND ${CMAKE_SOURCE_DIR}/scripts/package_test.sh ${CMAKE_BINARY_DIR})
  set_tests_properties(package_deb PROPERTIES TIMEOUT 900 SKIP_RETURN_CODE 77 RUN_SERIAL ON)
endif()
