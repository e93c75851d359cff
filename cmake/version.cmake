# korvane_version_resource(<output .rc>): writes the version resource of the
# executables from res/version.rc.in with the project version and the
# ServiceName and DisplayName of this build.
function(korvane_version_resource output)
  set(KV_VERSION ${PROJECT_VERSION})
  set(KV_VERSION_MAJOR ${PROJECT_VERSION_MAJOR})
  set(KV_VERSION_MINOR ${PROJECT_VERSION_MINOR})
  set(KV_VERSION_PATCH ${PROJECT_VERSION_PATCH})
  kv_rc_string(KV_RC_SERVICE_NAME "${ServiceName}")
  kv_rc_string(KV_RC_DISPLAY_NAME "${DisplayName}")
  configure_file(${CMAKE_SOURCE_DIR}/res/version.rc.in ${output} @ONLY)
endfunction()
