# Debian packages (cpack -G DEB), laid out as Debian lays out its own when the build is
# configured with -DLOGSYS_DEBIAN_LAYOUT=ON -DCMAKE_INSTALL_PREFIX=/usr:
#   logsysd               the service and libKxQiSvr side by side in /usr/lib/logsysd, with
#                         /usr/bin links to it and to the tools, /etc/logsys/VoLogSys.cfg
#                         (a conffile) and its README, the manual pages;
#   liblogsys-client<N>   the shared client library in the multiarch library folder
#                         (<N>: its SONAME version);
#   liblogsys-client-dev  headers, static library, CMake package and pkg-config file.
# Depends come from dpkg-shlibdeps: what the binaries link, with versions.
set(CPACK_PACKAGE_NAME logsysd)
set(CPACK_PACKAGE_VENDOR "logsysd developers")
set(CPACK_PACKAGE_CONTACT "logsysd developers <logsysd@example.org>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.0)
# Each package's description below starts with its own synopsis line (no common summary:
# CPack would put it in front of every one).
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# libKxQiSvr is private to the service: dpkg-shlibdeps finds it in the build tree.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR}/bin)
# Files and folders as Debian wants them whatever the umask of the build.
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
    GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(LOGSYS_CLIENT_PACKAGE liblogsys-client${PROJECT_VERSION_MAJOR})
if(TARGET logsys-client)
  get_target_property(client_soversion logsys-client SOVERSION)
  set(LOGSYS_CLIENT_PACKAGE liblogsys-client${client_soversion})
endif()
set(packaging_dir ${PROJECT_SOURCE_DIR}/packaging)
set(control_dir ${CMAKE_BINARY_DIR}/debian-control)

set(CPACK_DEBIAN_SERVICE_PACKAGE_NAME logsysd)
set(CPACK_DEBIAN_SERVICE_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_SERVICE_DESCRIPTION
    "usage-telemetry service of a desktop CAD application
logsysd runs beside a desktop CAD application: it receives usage telemetry
(runs, users, commands, crashes) over a local TCP port, stores it in an
encrypted SQLite database, and uploads the rotated databases to a collection
server over HTTPS.
.
This package holds the service with its private library libKxQiSvr, its
configuration in /etc/logsys, and the tools logsys-inspect (status and reports
of the stored telemetry), logsys-send (sends telemetry as a host would) and
logsys-collector (a local collection server for tests).")

set(CPACK_DEBIAN_CLIENTLIB_PACKAGE_NAME ${LOGSYS_CLIENT_PACKAGE})
set(CPACK_DEBIAN_CLIENTLIB_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_CLIENTLIB_DESCRIPTION
    "client library of the logsysd telemetry service
liblogsys-client is the library a host application links to send its usage
telemetry to logsysd: a bounded queue, one background thread that owns the
connection, reconnects and heartbeats, and builders of the telemetry texts.
.
This package holds the shared library.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME liblogsys-client-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_DESCRIPTION
    "client library of the logsysd telemetry service (development files)
liblogsys-client is the library a host application links to send its usage
telemetry to logsysd.
.
This package holds the C and C++ headers, the static library, the CMake
package (find_package(logsys)) and the pkg-config file logsys-client.pc.")
set(CPACK_COMPONENT_DEV_DEPENDS clientlib)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)

# Control files: the conffile list of the service; the shared library's shlibs and its
# ldconfig trigger (a trigger, not maintainer scripts).
file(MAKE_DIRECTORY ${control_dir}/service ${control_dir}/clientlib)
file(WRITE ${control_dir}/service/conffiles "/etc/logsys/VoLogSys.cfg\n")
set(CPACK_DEBIAN_SERVICE_PACKAGE_CONTROL_EXTRA ${control_dir}/service/conffiles)
if(TARGET logsys-client)
  file(WRITE ${control_dir}/clientlib/shlibs
       "liblogsys-client ${client_soversion} ${LOGSYS_CLIENT_PACKAGE} (>= ${CPACK_PACKAGE_VERSION})\n")
  file(WRITE ${control_dir}/clientlib/triggers "activate-noawait ldconfig\n")
  set(CPACK_DEBIAN_CLIENTLIB_PACKAGE_CONTROL_EXTRA
      ${control_dir}/clientlib/shlibs ${control_dir}/clientlib/triggers)
  set(CPACK_DEBIAN_CLIENTLIB_PACKAGE_CONTROL_STRICT_PERMISSION ON)
endif()

# Per package: the copyright and a changelog in /usr/share/doc/<package>.
find_program(GZIP_EXECUTABLE gzip)
set(changelog_gz ${CMAKE_BINARY_DIR}/debian-doc/changelog.gz)
add_custom_command(OUTPUT ${changelog_gz}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/debian-doc
    COMMAND ${GZIP_EXECUTABLE} -9nc ${packaging_dir}/changelog > ${changelog_gz}
    DEPENDS ${packaging_dir}/changelog VERBATIM)
set(package_docs ${changelog_gz})

# Manual pages from their scdoc sources (doc/man/*.scd), compressed as Debian installs them.
set(man_pages logsysd.8 logsys-inspect.1 logsys-send.1 logsys-collector.1)
set(man_outputs)
if(NOT LOGSYS_CLIENT_ONLY)
  find_program(SCDOC_EXECUTABLE scdoc)
  foreach(page IN LISTS man_pages)
    set(out ${CMAKE_BINARY_DIR}/man/${page}.gz)
    if(SCDOC_EXECUTABLE)
      add_custom_command(OUTPUT ${out}
          COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
          COMMAND sh -c "${SCDOC_EXECUTABLE} < '${PROJECT_SOURCE_DIR}/doc/man/${page}.scd' | ${GZIP_EXECUTABLE} -9n > '${out}'"
          DEPENDS ${PROJECT_SOURCE_DIR}/doc/man/${page}.scd VERBATIM)
      list(APPEND man_outputs ${out})
    endif()
  endforeach()
endif()
# "cmake --build <dir> --target package-files" before cpack; part of "all" in the Debian
# layout.
if(LOGSYS_DEBIAN_LAYOUT)
  add_custom_target(package-files ALL DEPENDS ${package_docs} ${man_outputs})
else()
  add_custom_target(package-files DEPENDS ${package_docs} ${man_outputs})
endif()

if(LOGSYS_DEBIAN_LAYOUT)
  set(doc_root ${CMAKE_INSTALL_DATAROOTDIR}/doc)
  foreach(pair "service;logsysd" "clientlib;${LOGSYS_CLIENT_PACKAGE}" "dev;liblogsys-client-dev")
    list(GET pair 0 component)
    list(GET pair 1 package)
    if(LOGSYS_CLIENT_ONLY AND component STREQUAL "service")
      continue()
    endif()
    install(FILES ${packaging_dir}/copyright ${package_docs}
            DESTINATION ${doc_root}/${package} COMPONENT ${component})
  endforeach()
  if(NOT LOGSYS_CLIENT_ONLY)
    if(NOT SCDOC_EXECUTABLE)
      message(FATAL_ERROR "LOGSYS_DEBIAN_LAYOUT needs scdoc for the manual pages")
    endif()
    foreach(page IN LISTS man_pages)
      string(REGEX REPLACE ".*\\." "" section ${page})
      install(FILES ${CMAKE_BINARY_DIR}/man/${page}.gz
              DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section} COMPONENT service)
    endforeach()
    install(FILES ${packaging_dir}/etc/VoLogSys.cfg ${packaging_dir}/etc/README
            DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR}/logsys COMPONENT service)
    # /usr/bin/<program> -> ../lib/logsysd/<program>: logsysd finds libKxQiSvr and its
    # own folder through the link's target.
    file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/bin-links)
    file(RELATIVE_PATH to_service /${CMAKE_INSTALL_BINDIR} /${LOGSYS_INSTALL_SERVICEDIR})
    foreach(program logsysd logsys-inspect logsys-send logsys-collector)
      file(CREATE_LINK ${to_service}/${program} ${CMAKE_BINARY_DIR}/bin-links/${program}
           SYMBOLIC)
      install(FILES ${CMAKE_BINARY_DIR}/bin-links/${program}
              DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT service)
    endforeach()
  endif()
endif()

if(LOGSYS_CLIENT_ONLY)
  set(CPACK_COMPONENTS_ALL clientlib dev)
else()
  set(CPACK_COMPONENTS_ALL service clientlib dev)
endif()
include(CPack)
