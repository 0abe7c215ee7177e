# Makes the server tree that the package ships: the tree's own files, then its npm packages
# installed fresh from package-lock.json, so what ships never depends on whether the source
# tree happened to hold a node_modules folder.
# Usage: cmake -DSOURCE=<server tree> -DDEST=<staging folder> -DNPM=<npm> -P stage_server.cmake
file(REMOVE_RECURSE "${DEST}")
file(MAKE_DIRECTORY "${DEST}")
file(COPY "${SOURCE}/" DESTINATION "${DEST}" USE_SOURCE_PERMISSIONS
     PATTERN node_modules EXCLUDE PATTERN .git EXCLUDE)

if(EXISTS "${DEST}/package-lock.json")
  # Install scripts are not run: esbuild's would only replace its launcher with a second
  # copy of its 11 MB binary, and nothing else in the tree needs one.
  execute_process(COMMAND "${NPM}" ci --omit=dev --ignore-scripts --no-audit --no-fund
                          --loglevel=error
                  WORKING_DIRECTORY "${DEST}" RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "npm ci in the staged server tree failed (${status})")
  endif()
  # npm's record of the install; not part of any package.
  file(REMOVE "${DEST}/node_modules/.package-lock.json")

  # tsx starts some of its modules with "#!" but ships them without the execute bits;
  # Debian expects a file that starts with "#!" to be executable.
  file(GLOB_RECURSE modules LIST_DIRECTORIES false "${DEST}/node_modules/*")
  foreach(module IN LISTS modules)
    if(IS_SYMLINK "${module}")
      continue()
    endif()
    file(READ "${module}" head LIMIT 2)
    if(head MATCHES "^#!")
      file(CHMOD "${module}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
           GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
    endif()
  endforeach()
endif()
