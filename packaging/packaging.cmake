# Installation layout and the Debian package.
#
# `cmake --install <build> [--prefix P]` installs:
#   P/bin/kestrelsync
#   P/lib/systemd/system/kestrelsync.service, kestrelsync.timer, and the
#     templates kestrelsync@.service, kestrelsync@.timer (one per server)
#   P/share/doc/kestrelsync/README.md, P/share/doc/kestrelsync/examples/env.example
#   P/share/doc/kestrelsync/examples/kestrelsync.rules.yml (Prometheus alerts)
#   P/share/doc/kestrelsync/copyright, changelog.gz (from debian/)
#   P/share/man/man1/kestrelsync.1.gz (packaging/kestrelsync.1)
#   P/share/lintian/overrides/kestrelsync
# The service names the binary and its settings folder (/etc/kestrelsync for
# the prefixes / and /usr, P/etc/kestrelsync otherwise); both follow the prefix
# given at install time, not the configured one (see install_layout.cmake).
#
# The package (`scripts/package`: dpkg-buildpackage with debian/) is the same
# install with prefix /usr plus the component "settings": the settings file
# /etc/kestrelsync/.env, a conffile. A plain `cmake --install` leaves it out,
# so that installing again never replaces an edited settings file.

include_guard(GLOBAL)
include(GNUInstallDirs)

# Installing (and so packaging) takes what is built and never builds: cpack
# would otherwise rebuild the whole tree, tests included, before staging.
# Build first (scripts/package does).
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

set(KESTRELSYNC_SYSTEMD_UNIT_DIR "lib/systemd/system" CACHE STRING
    "Folder of the systemd units; a relative path is taken under the install prefix")
set(KESTRELSYNC_PACKAGE_MAINTAINER
    "kestrelsync maintainers <maintainers@users.noreply.c-seed-b5381947.example>"
    CACHE STRING "Maintainer field of the Debian package")

set(_ks_packaging_dir "${CMAKE_CURRENT_LIST_DIR}")
set(_ks_debian_dir "${PROJECT_SOURCE_DIR}/debian")
set(_ks_env_example "${PROJECT_SOURCE_DIR}/.env.example")

install(TARGETS kestrelsync RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
install(FILES "${_ks_env_example}" RENAME env.example
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples COMPONENT runtime)
install(FILES "${PROJECT_SOURCE_DIR}/README.md" DESTINATION ${CMAKE_INSTALL_DOCDIR}
        OPTIONAL COMPONENT runtime)
install(FILES "${_ks_debian_dir}/copyright" DESTINATION ${CMAKE_INSTALL_DOCDIR}
        COMPONENT runtime)
install(FILES "${_ks_debian_dir}/kestrelsync.lintian-overrides" RENAME kestrelsync
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides COMPONENT runtime)

install(FILES "${_ks_packaging_dir}/kestrelsync.rules.yml"
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples COMPONENT runtime)

# The changelog and the manual page, compressed as Debian wants them (gzip -9n:
# no name, no time stamp, so the same sources give the same bytes).
set(_ks_doc_build "${PROJECT_BINARY_DIR}/packaging/doc")
file(MAKE_DIRECTORY "${_ks_doc_build}")
add_custom_command(OUTPUT "${_ks_doc_build}/changelog.gz"
  COMMAND gzip -9n -c "${_ks_debian_dir}/changelog" > "${_ks_doc_build}/changelog.gz"
  DEPENDS "${_ks_debian_dir}/changelog" VERBATIM)
add_custom_command(OUTPUT "${_ks_doc_build}/kestrelsync.1.gz"
  COMMAND gzip -9n -c "${_ks_packaging_dir}/kestrelsync.1" > "${_ks_doc_build}/kestrelsync.1.gz"
  DEPENDS "${_ks_packaging_dir}/kestrelsync.1" VERBATIM)
add_custom_target(kestrelsync_docs ALL
  DEPENDS "${_ks_doc_build}/changelog.gz" "${_ks_doc_build}/kestrelsync.1.gz")
install(FILES "${_ks_doc_build}/kestrelsync.1.gz" DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
        COMPONENT runtime)
install(FILES "${_ks_doc_build}/changelog.gz" DESTINATION ${CMAKE_INSTALL_DOCDIR}
        COMPONENT runtime)

foreach(_ks_part units settings)
  if(_ks_part STREQUAL "units")
    set(_ks_component runtime)
    set(_ks_exclude "")
  else()
    set(_ks_component settings)
    set(_ks_exclude EXCLUDE_FROM_ALL)
  endif()
  install(CODE "
    set(_kestrelsync_part \"${_ks_part}\")
    set(_kestrelsync_packaging_dir \"${_ks_packaging_dir}\")
    set(_kestrelsync_env_example \"${_ks_env_example}\")
    set(_kestrelsync_bindir \"${CMAKE_INSTALL_BINDIR}\")
    set(_kestrelsync_unitdir \"${KESTRELSYNC_SYSTEMD_UNIT_DIR}\")
    set(_kestrelsync_work_dir \"${PROJECT_BINARY_DIR}/packaging/units\")
    include(\"${_ks_packaging_dir}/install_layout.cmake\")"
    COMPONENT ${_ks_component} ${_ks_exclude})
endforeach()

# --- The Debian package ------------------------------------------------------
# Built by dpkg-buildpackage from debian/ (scripts/package): debhelper runs
# this same install with prefix /usr and the units in /lib/systemd/system, adds
# the component "settings" (/etc/kestrelsync/.env, a conffile) and writes the
# maintainer scripts. Here only the source archive is made with CPack.
set(CPACK_PACKAGE_NAME kestrelsync)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR "kestrelsync")
set(CPACK_PACKAGE_CONTACT "${KESTRELSYNC_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "firewall inventory synchronization from Panorama to Salesforce")
set(CPACK_GENERATOR TGZ)

# `cpack --config CPackSourceConfig.cmake` (target package_source): the sources
# alone, without the build trees and local state that sit in the checkout.
set(CPACK_SOURCE_GENERATOR TGZ)
# The regular expressions pass through CPackSourceConfig.cmake, hence "\\\\.".
set(CPACK_SOURCE_IGNORE_FILES "/\\\\.git/" "/build/" "/build-[^/]*/" "/\\\\.cache/" "/debian/build/" "/debian/kestrelsync/" "/debian/\\\\.debhelper/" "/\\\\.env$"
    "/compile_commands\\\\.json$" "/bench/results/.*\\\\.tmp$")

include(CPack)

if(KESTRELSYNC_TESTS)
  include(${PROJECT_SOURCE_DIR}/tests/package/package_tests.cmake)
endif()
