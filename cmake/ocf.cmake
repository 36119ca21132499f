# The cluster resource agent ocf:tessel:group. OCF agents live below lib/ocf on every
# distribution, whatever the library directory of the platform is.
install(PROGRAMS ${CMAKE_SOURCE_DIR}/tools/ocf/group DESTINATION lib/ocf/resource.d/tessel COMPONENT ocf)
