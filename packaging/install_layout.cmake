# Install-time half of the layout, run from cmake_install.cmake. Here
# CMAKE_INSTALL_PREFIX is the prefix of this very install (`cmake --install
# --prefix`, or /usr when CPack stages the package), not the configured one,
# so one build tree can serve a local install and the package alike.
#
# Set before this runs: _kestrelsync_part ("units" or "settings"),
# _kestrelsync_packaging_dir, _kestrelsync_env_example, _kestrelsync_bindir,
# _kestrelsync_unitdir, _kestrelsync_work_dir.

cmake_path(SET _ks_prefix NORMALIZE "${CMAKE_INSTALL_PREFIX}")
string(REGEX REPLACE "(.)/$" "\\1" _ks_prefix "${_ks_prefix}")

# Settings live under /etc for the system prefixes and under the prefix's own
# etc/ otherwise (the GNU rule), so a trial install in /opt or /usr/local never
# touches /etc.
if(_ks_prefix STREQUAL "/" OR _ks_prefix STREQUAL "/usr")
  set(_ks_settings_dir "/etc/kestrelsync")
else()
  set(_ks_settings_dir "${_ks_prefix}/etc/kestrelsync")
endif()

if(_kestrelsync_part STREQUAL "units")
  cmake_path(ABSOLUTE_PATH _kestrelsync_bindir BASE_DIRECTORY "${_ks_prefix}" NORMALIZE
             OUTPUT_VARIABLE _ks_bindir)
  cmake_path(ABSOLUTE_PATH _kestrelsync_unitdir BASE_DIRECTORY "${_ks_prefix}" NORMALIZE
             OUTPUT_VARIABLE _ks_unitdir)
  set(KESTRELSYNC_BINARY "${_ks_bindir}/kestrelsync")
  set(KESTRELSYNC_SETTINGS_DIR "${_ks_settings_dir}")

  # Rendered apart per destination: a staging run and a local install may
  # share this build tree at the same time.
  string(MD5 _ks_key "$ENV{DESTDIR}|${_ks_prefix}")
  set(_ks_rendered "${_kestrelsync_work_dir}/${_ks_key}")
  configure_file("${_kestrelsync_packaging_dir}/kestrelsync.service.in"
                 "${_ks_rendered}/kestrelsync.service" @ONLY)
  configure_file("${_kestrelsync_packaging_dir}/kestrelsync@.service.in"
                 "${_ks_rendered}/kestrelsync@.service" @ONLY)
  configure_file("${_kestrelsync_packaging_dir}/kestrelsync.timer"
                 "${_ks_rendered}/kestrelsync.timer" COPYONLY)
  configure_file("${_kestrelsync_packaging_dir}/kestrelsync@.timer"
                 "${_ks_rendered}/kestrelsync@.timer" COPYONLY)
  file(INSTALL DESTINATION "${_ks_unitdir}" TYPE FILE
       FILES "${_ks_rendered}/kestrelsync.service" "${_ks_rendered}/kestrelsync.timer"
             "${_ks_rendered}/kestrelsync@.service" "${_ks_rendered}/kestrelsync@.timer")
elseif(_kestrelsync_part STREQUAL "settings")
  # An existing settings file holds someone's secrets: never overwrite it.
  if(EXISTS "$ENV{DESTDIR}${_ks_settings_dir}/.env")
    message(STATUS "Keeping: $ENV{DESTDIR}${_ks_settings_dir}/.env")
  else()
    file(INSTALL DESTINATION "${_ks_settings_dir}" TYPE FILE
         PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ
         FILES "${_kestrelsync_env_example}" RENAME .env)
    # Only root may look inside until the package's postinst hands the folder
    # to the service's group, which does not exist yet at unpack time.
    file(CHMOD "$ENV{DESTDIR}${_ks_settings_dir}"
         PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE)
  endif()
else()
  message(FATAL_ERROR "install_layout.cmake: unknown part '${_kestrelsync_part}'")
endif()
