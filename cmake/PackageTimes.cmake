# Read by cpack before it packs with each generator (CPACK_PROJECT_CONFIG_FILE). CPack's archives
# take every member's time from SOURCE_DATE_EPOCH when it is set; without it, the time of the
# source's last commit is used, so that the same commit always packs to the same bytes. Zip members
# also carry a local time, hence the fixed time zone.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH} OR "$ENV{SOURCE_DATE_EPOCH}" STREQUAL "")
  find_program(VELTRO_GIT git)
  if(VELTRO_GIT)
    execute_process(COMMAND ${VELTRO_GIT} -C ${CPACK_VELTRO_SOURCE_DIR} log -1 --format=%ct
                    OUTPUT_VARIABLE veltro_commit_time OUTPUT_STRIP_TRAILING_WHITESPACE
                    RESULT_VARIABLE veltro_git_rc ERROR_QUIET)
  endif()
  if(VELTRO_GIT AND veltro_git_rc EQUAL 0 AND veltro_commit_time MATCHES "^[0-9]+$")
    set(ENV{SOURCE_DATE_EPOCH} ${veltro_commit_time})
  else()
    message(WARNING "Neither SOURCE_DATE_EPOCH nor a git commit: the archive members carry the "
                    "files' own times")
  endif()
endif()
set(ENV{TZ} UTC)

# The Debian package holds the manual pages beside what the archives hold, installs under /usr
# without the archive's folder, and has a synopsis of its own (cmake/Package.cmake).
if(CPACK_GENERATOR STREQUAL "DEB")
  set(CPACK_COMPONENTS_ALL ${CPACK_VELTRO_DEB_COMPONENTS})
  set(CPACK_COMPONENT_INCLUDE_TOPLEVEL_DIRECTORY OFF)
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${CPACK_VELTRO_DEB_SUMMARY}")
endif()
