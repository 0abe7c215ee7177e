# The installed layout: bin/mervane-desktop with mervane-node beside it, and the resource
# folder lib/Zarn Video Editor holding the engine library and the server tree.
include(GNUInstallDirs)

set(MERVANE_RESOURCE_DIR "lib/Zarn Video Editor")
set(MERVANE_SERVER_TREE "${PROJECT_SOURCE_DIR}/demo/server" CACHE PATH
    "Server tree to install (holds server.ts, scripts/mcp-server.ts and node_modules)")
set(MERVANE_NODE_RUNTIME "/usr/bin/node" CACHE FILEPATH
    "Node runtime that the installed mervane-node links to")
option(MERVANE_CODECS_MARKER "Mark the engine folder as playing H.264 (Debian's Chromium does)" ON)

install(TARGETS mervane-desktop RUNTIME DESTINATION bin)
install(CODE "
  file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin\")
  file(CREATE_LINK \"${MERVANE_NODE_RUNTIME}\"
       \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin/mervane-node\" SYMBOLIC)")
install(TARGETS cef LIBRARY DESTINATION "${MERVANE_RESOURCE_DIR}/resources/cef")
if(MERVANE_CODECS_MARKER)
  # The build tree runs as installed, so it carries the marker too.
  file(WRITE ${MERVANE_ENGINE_DIR}/codecs.marker "h264\n")
  install(FILES ${MERVANE_ENGINE_DIR}/codecs.marker DESTINATION "${MERVANE_RESOURCE_DIR}/resources/cef")
endif()
install(DIRECTORY "${MERVANE_SERVER_TREE}/" DESTINATION "${MERVANE_RESOURCE_DIR}/server"
        USE_SOURCE_PERMISSIONS PATTERN ".git" EXCLUDE)

install(FILES packaging/zarn-video-editor.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
foreach(icon "32x32:32x32" "128x128:128x128" "128x128@2x:256x256")
  string(REPLACE ":" ";" parts ${icon})
  list(GET parts 0 file)
  list(GET parts 1 size)
  install(FILES icons/${file}.png DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}/apps
          RENAME zarn-video-editor.png)
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME mervane-desktop)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Zarn")
set(CPACK_PACKAGE_CONTACT "Zarn Video Editor developers <dev@zarn.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Zarn Video Editor desktop shell with its Node sidecar")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "chromium, nodejs (>= 18), libc6, libstdc++6, libx11-6")
set(CPACK_DEBIAN_PACKAGE_SECTION video)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
include(CPack)
