# Run by CPack after it built the packages (CPACK_POST_BUILD_SCRIPTS): puts the -dbgsym
# packages right. CPack writes their md5sums with the absolute paths of its staging directory
# (dpkg would check nothing, `dpkg --verify` would report every file) and gives them no
# documentation directory; each is unpacked, gets md5sums relative to its root and
# usr/share/doc/<name> as a link to the directory of the package it belongs to (its Depends
# names that package at the same version), its debug files lose the execute bits, and it is
# built again.
find_program(TSC_DPKG_DEB dpkg-deb REQUIRED)
foreach(file IN LISTS CPACK_PACKAGE_FILES)
  if(NOT file MATCHES "/([^/_]+)-dbgsym_[^/]+\\.d?deb$")
    continue()
  endif()
  set(owner ${CMAKE_MATCH_1})
  set(tree ${file}.tree)
  file(REMOVE_RECURSE ${tree})
  execute_process(COMMAND ${TSC_DPKG_DEB} -R ${file} ${tree} COMMAND_ERROR_IS_FATAL ANY)
  file(MAKE_DIRECTORY ${tree}/usr/share/doc)
  file(CREATE_LINK ${owner} ${tree}/usr/share/doc/${owner}-dbgsym SYMBOLIC)
  file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE ${tree} ${tree}/usr/*)
  set(sums "")
  list(SORT files)
  foreach(f IN LISTS files)
    if(NOT IS_SYMLINK ${tree}/${f})
      # Debug files are data, not programs.
      file(CHMOD ${tree}/${f} PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
      file(MD5 ${tree}/${f} sum)
      string(APPEND sums "${sum}  ${f}\n")
    endif()
  endforeach()
  file(WRITE ${tree}/DEBIAN/md5sums "${sums}")
  file(CHMOD ${tree}/DEBIAN/md5sums PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  execute_process(COMMAND ${TSC_DPKG_DEB} --root-owner-group -Zgzip -b ${tree} ${file}
    OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE ${tree})
endforeach()
