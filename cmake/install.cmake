# The installed layout: bin/mervane-desktop with mervane-node beside it, and the resource
# folder lib/Zarn Video Editor holding the engine library and the server tree; and the
# Debian package made of it.
include(GNUInstallDirs)

set(MERVANE_RESOURCE_DIR "lib/Zarn Video Editor")
set(MERVANE_SERVER_TREE "${PROJECT_SOURCE_DIR}/demo/server" CACHE PATH
    "Server tree to install (holds server.ts, scripts/mcp-server.ts and package-lock.json)")
set(MERVANE_NODE_RUNTIME "/usr/bin/node" CACHE FILEPATH
    "Node runtime that the installed mervane-node links to")
option(MERVANE_CODECS_MARKER "Mark the engine folder as playing H.264 (Debian's Chromium does)" ON)

# The server tree is staged in the build tree with its npm packages installed from its lock
# file, so the installed tree is the same whether or not the source tree has node_modules.
find_program(MERVANE_NPM npm REQUIRED)
set(staged_server ${CMAKE_BINARY_DIR}/package/server)
file(GLOB_RECURSE server_sources CONFIGURE_DEPENDS LIST_DIRECTORIES false
     "${MERVANE_SERVER_TREE}/*")
list(FILTER server_sources EXCLUDE REGEX "/(node_modules|\\.git)/")
add_custom_command(
  OUTPUT ${CMAKE_BINARY_DIR}/package/server.stamp
  COMMAND ${CMAKE_COMMAND} -DSOURCE=${MERVANE_SERVER_TREE} -DDEST=${staged_server}
          -DNPM=${MERVANE_NPM} -P ${PROJECT_SOURCE_DIR}/packaging/stage_server.cmake
  COMMAND ${CMAKE_COMMAND} -E touch ${CMAKE_BINARY_DIR}/package/server.stamp
  DEPENDS ${server_sources} ${PROJECT_SOURCE_DIR}/packaging/stage_server.cmake
  COMMENT "Staging the server tree with its npm packages"
  VERBATIM)

# Debian wants manual pages and the changelog compressed, reproducibly (-n: no time stamp).
set(compressed)
foreach(source packaging/mervane-desktop.1 packaging/mervane-node.1 packaging/changelog)
  get_filename_component(name ${source} NAME)
  set(copy ${CMAKE_BINARY_DIR}/package/${name})
  add_custom_command(
    OUTPUT ${copy}.gz
    COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/${source} ${copy}
    COMMAND gzip -9nf ${copy}
    DEPENDS ${PROJECT_SOURCE_DIR}/${source}
    VERBATIM)
  list(APPEND compressed ${copy}.gz)
endforeach()
add_custom_target(mervane_package_files ALL
                  DEPENDS ${CMAKE_BINARY_DIR}/package/server.stamp ${compressed})

install(TARGETS mervane-desktop RUNTIME DESTINATION bin)
# mervane-node is a link to the system's Node. Where it lands in the runtime's own folder
# (the package's /usr/bin), the link is relative, as Debian wants links inside one folder.
get_filename_component(node_runtime_dir "${MERVANE_NODE_RUNTIME}" DIRECTORY)
get_filename_component(node_runtime_name "${MERVANE_NODE_RUNTIME}" NAME)
install(CODE "
  set(bin \"\${CMAKE_INSTALL_PREFIX}/bin\")
  set(target \"${MERVANE_NODE_RUNTIME}\")
  if(bin STREQUAL \"${node_runtime_dir}\")
    set(target \"${node_runtime_name}\")
  endif()
  file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${bin}\")
  file(CREATE_LINK \"\${target}\" \"\$ENV{DESTDIR}\${bin}/mervane-node\" SYMBOLIC)")
install(TARGETS cef LIBRARY DESTINATION "${MERVANE_RESOURCE_DIR}/resources/cef")
if(MERVANE_CODECS_MARKER)
  # The build tree runs as installed, so it carries the marker too.
  file(WRITE ${MERVANE_ENGINE_DIR}/codecs.marker "h264\n")
  install(FILES ${MERVANE_ENGINE_DIR}/codecs.marker DESTINATION "${MERVANE_RESOURCE_DIR}/resources/cef")
endif()
install(DIRECTORY "${staged_server}/" DESTINATION "${MERVANE_RESOURCE_DIR}/server"
        USE_SOURCE_PERMISSIONS)

install(FILES packaging/zarn-video-editor.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
foreach(icon "32x32:32x32" "128x128:128x128" "128x128@2x:256x256")
  string(REPLACE ":" ";" parts ${icon})
  list(GET parts 0 file)
  list(GET parts 1 size)
  install(FILES icons/${file}.png DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}/apps
          RENAME zarn-video-editor.png)
endforeach()
install(FILES ${CMAKE_BINARY_DIR}/package/mervane-desktop.1.gz
              ${CMAKE_BINARY_DIR}/package/mervane-node.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES packaging/copyright ${CMAKE_BINARY_DIR}/package/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/mervane-desktop)
install(FILES packaging/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
        RENAME mervane-desktop)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME mervane-desktop)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Zarn")
set(CPACK_PACKAGE_CONTACT "Zarn Video Editor developers <dev@zarn.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "desktop shell of Zarn Video Editor")
set(CPACK_PACKAGE_DESCRIPTION
    "Zarn Video Editor is a video editor whose editing interface is a web
application served by a local Node.js server. This package holds its
desktop shell: it starts the editor server and the MCP server on loopback
ports, shows the editor in a Chromium app window and ends both servers when
the window is closed.

The package ships the shell, its engine library over the system's Chromium,
and the editor server tree with the npm packages it needs (tsx, esbuild).")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
# The binaries ship stripped; the build tree keeps its debug information.
set(CPACK_STRIP_FILES ON)
# Versions of the C and C++ libraries come from the binaries themselves; libX11 is loaded
# at run time on X11 displays, so dpkg-shlibdeps cannot see it.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS "/usr/${MERVANE_RESOURCE_DIR}/resources/cef")
set(CPACK_DEBIAN_PACKAGE_DEPENDS "chromium, nodejs (>= 18), libx11-6")
# The start-up error page is in Korean; a desktop without a Korean font shows boxes.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fonts-lexi-gulim | fonts-nanum | fonts-unfonts-core | fonts-noto-cjk")
set(CPACK_DEBIAN_PACKAGE_SECTION video)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
include(CPack)
