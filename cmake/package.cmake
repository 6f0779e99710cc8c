# The Debian package, built by CPack's DEB generator (scripts/package).

set(EM_PACKAGE_MAINTAINER "Equipment monitoring maintainers <maintainers@users.noreply.c-seed-95ff859c.example>"
  CACHE STRING "Maintainer field of the Debian package")

configure_file(packaging/changelog ${em_gen}/changelog @ONLY)
em_gzip(${em_gen}/changelog)
install(FILES packaging/copyright ${em_gen}/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR}
  COMPONENT job)

foreach(script postinst prerm postrm)
  configure_file(packaging/${script}.in ${em_gen}/debian/${script} @ONLY
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ
                     WORLD_EXECUTE)
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME equipment-monitoring)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${EM_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "one-shot monitoring job for temperature and humidity recorders")
set(CPACK_PACKAGE_DESCRIPTION
  "Reads the device registry and the readings of networked temperature and\n\
humidity recorders from a MySQL or MariaDB database, checks every active probe\n\
for upload gaps, rises of temperature or humidity and unset save intervals, and\n\
sends each warning as a MessagePack record in a NATS request to a warning\n\
service. A systemd timer runs it every 10 minutes once enabled.")
set(CPACK_STRIP_FILES ON)
# One package of every component that a plain install takes (warning-sink is not among them).
set(CPACK_DEB_COMPONENT_INSTALL OFF)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The maintainer scripts create the user and the directory with these.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "systemd-sysusers, systemd-tmpfiles")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${em_gen}/debian/postinst ${em_gen}/debian/prerm ${em_gen}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)
include(CPack)
