# The Python package `tessel` (python/tessel/): pure Python over the installed libtsc, installed
# into <prefix>/${TSC_PYTHON_DIR}/tessel/ (Debian's layout by default). It finds the library
# and the tessel command through paths relative to itself, written into _build_config.py, so
# the installation works under any prefix without LD_LIBRARY_PATH.
#
# The build tree gets a copy in <build>/python/tessel/ whose _build_config.py names the build's
# own library and command (for the benchmarks).
set(TSC_PYTHON_DIR "lib/python3/dist-packages" CACHE STRING
  "Directory (relative to the prefix) that receives the Python package")
if(IS_ABSOLUTE "${TSC_PYTHON_DIR}")
  message(FATAL_ERROR "TSC_PYTHON_DIR must be relative to the prefix")
endif()

file(GLOB TSC_PY_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/python/tessel/*.py)
set(TSC_PY_TYPED ${CMAKE_SOURCE_DIR}/python/tessel/py.typed)

# The installed configuration: paths relative to the package's directory.
file(RELATIVE_PATH TSC_PY_LIBDIR /prefix/${TSC_PYTHON_DIR}/tessel /prefix/${CMAKE_INSTALL_LIBDIR})
file(RELATIVE_PATH TSC_PY_BINDIR /prefix/${TSC_PYTHON_DIR}/tessel /prefix/${CMAKE_INSTALL_BINDIR})
configure_file(${CMAKE_SOURCE_DIR}/python/tessel/_build_config.py.in
  ${CMAKE_BINARY_DIR}/python-install/_build_config.py @ONLY)
install(FILES ${TSC_PY_SOURCES} ${TSC_PY_TYPED} ${CMAKE_BINARY_DIR}/python-install/_build_config.py
  DESTINATION ${TSC_PYTHON_DIR}/tessel COMPONENT python)

# The build tree's copy.
set(TSC_PY_LIBDIR $<TARGET_FILE_DIR:tsc>)
set(TSC_PY_BINDIR $<TARGET_FILE_DIR:tessel>)
configure_file(${CMAKE_SOURCE_DIR}/python/tessel/_build_config.py.in
  ${CMAKE_BINARY_DIR}/python-build-config.py.in @ONLY)
file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/python/tessel/_build_config.py
  INPUT ${CMAKE_BINARY_DIR}/python-build-config.py.in)
set(tsc_py_copies)
foreach(src ${TSC_PY_SOURCES} ${TSC_PY_TYPED})
  get_filename_component(name ${src} NAME)
  add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/python/tessel/${name}
    COMMAND ${CMAKE_COMMAND} -E copy ${src} ${CMAKE_BINARY_DIR}/python/tessel/${name}
    DEPENDS ${src} VERBATIM)
  list(APPEND tsc_py_copies ${CMAKE_BINARY_DIR}/python/tessel/${name})
endforeach()
add_custom_target(tessel_python ALL DEPENDS ${tsc_py_copies})

# The Debian package that carries the module (tessel, packaging.cmake) depends on Python 3, any
# architecture's: the module is pure Python.
set(TSC_PYTHON_PACKAGE_DEPENDS "python3:any")
