# The Debian package (cmake --build BUILD --target package, with CPack): the
# commands, the libraries with their headers, pkg-config modules and CMake
# package, the manual pages, and the folders of the system's fixed paths.
# Configure the build for it with -DCMAKE_INSTALL_PREFIX=/usr, so that the
# package follows Debian's layout (sbin, lib/<multiarch>, share/man).

# An install into the system itself (by default when the prefix is /usr, the
# package's) also gives the folders of the fixed paths (cluster_paths.h) and
# the files Debian wants of a package. The folders are the configuration
# folder and the CCD folder that holds the update lock, owned by root, 0755
# (only root may create the lock, every user may read); they are absolute
# paths, outside any prefix, so a plain install into a prefix of its own
# leaves them out.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(system_install_default ON)
else()
  set(system_install_default OFF)
endif()
option(CLUSTER_SYSTEM_INSTALL
       "install the folders of the fixed paths (/etc/opt/..., /var/opt/...) and the package's files"
       ${system_install_default})
set(CLUSTER_DEB_NAME cluster-admin)
if(CLUSTER_SYSTEM_INSTALL)
  set(empty ${CMAKE_BINARY_DIR}/cpack/empty)
  file(MAKE_DIRECTORY ${empty})
  set(dir_mode DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
               GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  foreach(d "/etc/opt/QUAMcluster" "/etc/opt/QUAMcluster/conf" "/var/opt/QUAMcluster"
            "/var/opt/QUAMcluster/ccd")
    install(DIRECTORY ${empty}/ DESTINATION ${CLUSTER_ROOT}${d} ${dir_mode} COMPONENT runtime)
  endforeach()

  # The copyright file and the changelog in the package's doc folder, and the
  # lintian overrides.
  set(docdir ${CMAKE_INSTALL_DATADIR}/doc/${CLUSTER_DEB_NAME})
  install(FILES ${CMAKE_SOURCE_DIR}/cmake/debian/copyright DESTINATION ${docdir}
          COMPONENT runtime)
  set(changelog ${CMAKE_BINARY_DIR}/cpack/changelog.gz)
  add_custom_command(OUTPUT ${changelog}
    COMMAND ${GZIP} -9 -n -c ${CMAKE_SOURCE_DIR}/cmake/debian/changelog > ${changelog}
    DEPENDS ${CMAKE_SOURCE_DIR}/cmake/debian/changelog)
  add_custom_target(deb_changelog ALL DEPENDS ${changelog})
  install(FILES ${changelog} DESTINATION ${docdir} COMPONENT runtime)
  install(FILES ${CMAKE_SOURCE_DIR}/cmake/debian/lintian-overrides
          DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME ${CLUSTER_DEB_NAME}
          COMPONENT runtime)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${CLUSTER_DEB_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "cluster_admin maintainers <maintainers@cluster-admin.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "cluster node administration stack")
set(CPACK_PACKAGE_DESCRIPTION
    "The vrel command, the CCD daemon ccdd (kept in step through etcd), the\n\
membership daemon clustd (on corosync), the CCD file tool ccdfile and ndadd,\n\
the libraries of the cluster configuration database client, the netdisk\n\
library, the membership client, the configuration file reader and the message\n\
log, with their headers, pkg-config modules and CMake package.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The libraries a program needs (libtirpc3 among them) come from
# dpkg-shlibdeps; rpcbind, which every RPC call goes through, is named.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "rpcbind")
# The engines the daemons work with run on some nodes only, or elsewhere.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "etcd-server, corosync")
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)
set(CPACK_STRIP_FILES ON)
# Only what the package owns is in it: folders like /usr or /etc are not listed
# with modes of their own.
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
    GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
# A package is a production build: never one with the test seams or the
# sanitizers in it.
if(CLUSTER_TEST_SEAMS OR CLUSTER_SANITIZE)
  set(refuse ${CMAKE_BINARY_DIR}/cpack/refuse.cmake)
  file(WRITE ${refuse} "message(FATAL_ERROR \"this build has the test seams or the sanitizers: \
configure a build without CLUSTER_TEST_SEAMS and CLUSTER_SANITIZE for the package\")\n")
  set(CPACK_PRE_BUILD_SCRIPTS ${refuse})
endif()
include(CPack)
