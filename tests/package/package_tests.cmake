# Tests of the install layout, the systemd units and the Debian package, run by
# tests/package/check_package.sh. Each skips (status 77, reason printed) when a
# tool or a permission it needs is missing. They share the build tree's staging
# folders and the machine's package database, so they run one at a time.
foreach(_ks_check layout units contents install manual rules)
  add_test(NAME package.${_ks_check}
           COMMAND ${CMAKE_CURRENT_LIST_DIR}/check_package.sh ${_ks_check}
                   ${PROJECT_BINARY_DIR} ${PROJECT_SOURCE_DIR} ${PROJECT_VERSION})
  set_tests_properties(package.${_ks_check} PROPERTIES
    SKIP_RETURN_CODE 77
    RESOURCE_LOCK kestrelsync_package
    LABELS package
    TIMEOUT 300
    ENVIRONMENT "KESTRELSYNC_CMAKE=${CMAKE_COMMAND}")
endforeach()
# The install check reuses the package the contents check built.
set_tests_properties(package.install PROPERTIES DEPENDS package.contents)
