# The Windows program's resources: an application manifest and a version resource, compiled with
# windres. Without a manifest, Windows runs a 32-bit program whose file name contains "update"
# through its installer detection, which asks the player for administrator rights before it starts;
# the manifest's asInvoker level and supported-OS entries make it an ordinary program instead.

set(veltro_win32_dir ${CMAKE_CURRENT_LIST_DIR})

# Adds the manifest and the version resource to <target>, named after it.
function(veltro_win32_resources target)
  set(VELTRO_RC_NAME ${target})
  set(VELTRO_RC_VERSION_COMMAS
      "${PROJECT_VERSION_MAJOR},${PROJECT_VERSION_MINOR},${PROJECT_VERSION_PATCH},0")
  set(VELTRO_RC_VERSION_DOTS
      "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}.0")
  set(VELTRO_RC_MANIFEST ${CMAKE_CURRENT_BINARY_DIR}/${target}.manifest)
  configure_file(${veltro_win32_dir}/veltro-updater.manifest.in ${VELTRO_RC_MANIFEST} @ONLY)
  set(rc ${CMAKE_CURRENT_BINARY_DIR}/${target}.rc)
  configure_file(${veltro_win32_dir}/veltro-updater.rc.in ${rc} @ONLY)
  set_source_files_properties(${rc} PROPERTIES OBJECT_DEPENDS ${VELTRO_RC_MANIFEST})
  target_sources(${target} PRIVATE ${rc})
endfunction()
