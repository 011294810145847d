# Debian packages (cpack -G DEB): "logsysd" holds the service, libKxQiSvr and the tools;
# "liblogsys-client-dev" the client library, its headers, CMake package and .pc file.
set(CPACK_PACKAGE_NAME logsysd)
set(CPACK_PACKAGE_VENDOR "logsysd developers")
set(CPACK_PACKAGE_CONTACT "logsysd developers <logsysd@localhost>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.0)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Background usage-telemetry service")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)

set(CPACK_DEBIAN_SERVICE_PACKAGE_NAME logsysd)
set(CPACK_COMPONENT_SERVICE_DESCRIPTION
    "logsysd service, libKxQiSvr and the tools logsys-send, logsys-collector, logsys-inspect")
# The service's run-time libraries on Debian 12 (libKxQiSvr travels in the package).
set(CPACK_DEBIAN_SERVICE_PACKAGE_DEPENDS
    "libqt5core5a, libqt5gui5, libqt5widgets5, libqt5network5, libevent-2.1-7, libevent-openssl-2.1-7, libevent-pthreads-2.1-7, libsqlite3-0, libssl3, libcurl4, zlib1g")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME liblogsys-client-dev)
set(CPACK_COMPONENT_DEV_DESCRIPTION
    "logsysd client library (shared and static), headers, CMake package and pkg-config file")
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libc6, libstdc++6")

if(LOGSYS_CLIENT_ONLY)
  set(CPACK_COMPONENTS_ALL dev)
else()
  set(CPACK_COMPONENTS_ALL service dev)
endif()
include(CPack)
