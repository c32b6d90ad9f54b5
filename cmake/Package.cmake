# Install rules and the release archives. `cpack` in a build tree makes that platform's archive:
#   Windows: veltro-updater-<version>-win32.zip, the program and the player's text file, no folder
#            (players unpack it into the game directory);
#   Linux:   veltro-<version>-linux-<processor>.tar.gz, both programs, README and the server
#            configurations under one folder.
# The shipped programs are stripped. The archives are the same bytes for the same build: members
# in sorted order, fixed permissions, and every time stamp set to SOURCE_DATE_EPOCH (the commit
# time when it is not set; cmake/PackageTimes.cmake).
include(GNUInstallDirs)
set(veltro_docdir ${CMAKE_INSTALL_DATAROOTDIR}/doc/veltro)
# Directories made by the install do not depend on the umask of whoever packs.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# Everything shipped is in one component: CPack lists a component's files in sorted order, where a
# plain install would be packed in the file system's directory order.
set(veltro_component veltro)
if(WIN32)
  # The player's text file: what the program does, where it goes, what its messages mean, with
  # the CR LF line ends every Windows editor shows.
  configure_file(${PROJECT_SOURCE_DIR}/updater/win32/veltro-updater.txt.in
                 ${PROJECT_BINARY_DIR}/veltro-updater.txt @ONLY NEWLINE_STYLE CRLF)
  install(TARGETS veltro-updater RUNTIME DESTINATION . COMPONENT ${veltro_component})
  install(FILES ${PROJECT_BINARY_DIR}/veltro-updater.txt DESTINATION . COMPONENT ${veltro_component})
else()
  install(TARGETS veltro-updater RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
          COMPONENT ${veltro_component})
  if(TARGET veltro-feed)
    install(TARGETS veltro-feed RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
            COMPONENT ${veltro_component})
  endif()
  install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${veltro_docdir}
          COMPONENT ${veltro_component})
  # The tested web server configurations (templates with @...@ fields, see their heads).
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/ DESTINATION ${veltro_docdir}
          COMPONENT ${veltro_component})
endif()

set(CPACK_PACKAGE_NAME veltro)
set(CPACK_PACKAGE_VENDOR "VELTRO")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Updater for the VELTRO product files of an Ostra game installation")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
if(NOT WIN32)
  # The Windows program is stripped when it is linked (updater/CMakeLists.txt).
  set(CPACK_STRIP_FILES ON)
endif()
set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_COMPONENTS_ALL ${veltro_component})
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/PackageTimes.cmake)
set(CPACK_VELTRO_SOURCE_DIR ${PROJECT_SOURCE_DIR})
if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME veltro-updater-${PROJECT_VERSION}-win32)
  set(CPACK_COMPONENT_INCLUDE_TOPLEVEL_DIRECTORY OFF)
else()
  set(CPACK_GENERATOR TGZ)
  string(TOLOWER "${CMAKE_SYSTEM_NAME}-${CMAKE_SYSTEM_PROCESSOR}" veltro_platform)
  set(CPACK_PACKAGE_FILE_NAME veltro-${PROJECT_VERSION}-${veltro_platform})
  set(CPACK_COMPONENT_INCLUDE_TOPLEVEL_DIRECTORY ON)
endif()
include(CPack)
