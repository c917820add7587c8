# Installation and the desktop package (included by CMakeLists.txt).
#
# The installed tree, for any prefix (/usr for the package, /usr/local or a
# folder of one's own for `cmake --install`):
#
#   <prefix>/bin/corvane-playground
#   <prefix>/lib/corvane-playground/modules/     the window's module
#   <prefix>/lib/corvane-playground/bundle/      the release's site and data
#   <prefix>/lib/corvane-playground/runtime/     links to the server programs
#   <prefix>/share/applications/, share/icons/hicolor/, share/metainfo/
#   <prefix>/share/doc/corvane-playground/       copyright and changelog
#
# The bundle and the runtime stay together in one private folder under lib/
# rather than the bundle under share/: the program finds one root that holds
# both (as in a build tree or an application package), so the root variable
# keeps naming one folder; and the two are one matched pair, the bundle's
# checksum list and the runtime's component versions made together for this
# build, never shared with another architecture or program. The program
# looks for lib/corvane-playground beside its own bin/ (kInstalledRoot in
# src/engine/env.h), so a prefix that is moved as a whole keeps working. It
# is the plain lib/, not the multiarch CMAKE_INSTALL_LIBDIR, for that reason.
include(GNUInstallDirs)
set(PG_INSTALLED_ROOT lib/corvane-playground)

# Directories of the installed tree are 0755 whatever the umask of the build.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# The package's version is the release of the bundle it carries.
file(STRINGS "${PROJECT_SOURCE_DIR}/devbundle/release.conf" pg_release_lines
     REGEX "^(RELEASE|RELEASE_DATE)=")
foreach(line IN LISTS pg_release_lines)
  if(line MATCHES "^RELEASE=(.+)$")
    set(PG_RELEASE "${CMAKE_MATCH_1}")
  elseif(line MATCHES "^RELEASE_DATE=([0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9])$")
    set(PG_RELEASE_DATE "${CMAKE_MATCH_1}")
  endif()
endforeach()
if(NOT PG_RELEASE OR NOT PG_RELEASE_DATE)
  message(FATAL_ERROR "devbundle/release.conf needs RELEASE and RELEASE_DATE (YYYY-MM-DD)")
endif()

install(TARGETS corvane-playground RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The window's module sits in the program's private folder, where the
# program looks for it (windowModuleFor in src/engine/env.h). A folder of
# its own below: a shared object directly in a folder under lib/ makes the
# package's scripts run ldconfig at every install and removal, for a folder
# ldconfig never reads.
if(PG_WINDOW_BUILT)
  install(TARGETS window LIBRARY DESTINATION ${PG_INSTALLED_ROOT}/modules)
endif()
install(CODE "
  foreach(dir bundle runtime)
    if(NOT EXISTS \"${PROJECT_SOURCE_DIR}/\${dir}\")
      message(FATAL_ERROR \"${PROJECT_SOURCE_DIR}/\${dir} is missing: run make bundle first\")
    endif()
  endforeach()")
install(DIRECTORY "${PROJECT_SOURCE_DIR}/bundle/" DESTINATION ${PG_INSTALLED_ROOT}/bundle
        USE_SOURCE_PERMISSIONS)
install(DIRECTORY "${PROJECT_SOURCE_DIR}/runtime/" DESTINATION ${PG_INSTALLED_ROOT}/runtime
        USE_SOURCE_PERMISSIONS)

set(pg_doc_dir ${CMAKE_INSTALL_DATADIR}/doc/corvane-playground)
install(FILES data/debian/copyright DESTINATION ${pg_doc_dir})
find_program(PG_GZIP gzip REQUIRED)
execute_process(COMMAND date -u -R -d "${PG_RELEASE_DATE} 00:00:00"
                OUTPUT_VARIABLE PG_RELEASE_DATE_RFC2822 OUTPUT_STRIP_TRAILING_WHITESPACE
                COMMAND_ERROR_IS_FATAL ANY)
configure_file(data/debian/changelog.in "${CMAKE_BINARY_DIR}/package/changelog" @ONLY)
# -n: no name or time stamp in the archive, so the same release gives the
# same file.
add_custom_command(
  OUTPUT "${CMAKE_BINARY_DIR}/package/changelog.gz"
  COMMAND ${PG_GZIP} -9nkf "${CMAKE_BINARY_DIR}/package/changelog"
  DEPENDS "${CMAKE_BINARY_DIR}/package/changelog"
  COMMENT "Compressing the changelog")
set(pg_package_files "${CMAKE_BINARY_DIR}/package/changelog.gz")
install(FILES "${CMAKE_BINARY_DIR}/package/changelog.gz" DESTINATION ${pg_doc_dir})

if(PG_WINDOW_BUILT)
  # The desktop's menu entry, icons and software-centre data; the entry's id
  # matches the application id, so the desktop connects the running window
  # to it. Its Exec names the installed program by its full path, so that
  # the entry starts it from any prefix, also one outside the PATH (quoted
  # when the path needs it). The entry is written at install time, when the
  # prefix is known, and added to the install manifest like every other
  # installed file.
  install(CODE "
    get_filename_component(prefix \"\${CMAKE_INSTALL_PREFIX}\" ABSOLUTE)
    set(entry_dir \"\$ENV{DESTDIR}\${prefix}/${CMAKE_INSTALL_DATADIR}/applications\")
    set(program \"\${prefix}/${CMAKE_INSTALL_BINDIR}/corvane-playground\")
    if(program MATCHES \"[^A-Za-z0-9_./+-]\")
      string(REGEX REPLACE \"([\\\"`$\\\\\\\\])\" \"\\\\\\\\\\\\1\" program \"\${program}\")
      set(program \"\\\"\${program}\\\"\")
    endif()
    file(READ \"${PROJECT_SOURCE_DIR}/data/com.corvane.Playground.desktop\" entry)
    string(REPLACE \"\nExec=corvane-playground\n\" \"\nExec=\${program}\n\" entry \"\${entry}\")
    message(STATUS \"Installing: \${entry_dir}/com.corvane.Playground.desktop\")
    file(MAKE_DIRECTORY \"\${entry_dir}\")
    file(WRITE \"\${entry_dir}/com.corvane.Playground.desktop\" \"\${entry}\")
    list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${entry_dir}/com.corvane.Playground.desktop\")")
  set(pg_icons "${CMAKE_INSTALL_DATADIR}/icons/hicolor")
  install(FILES data/com.corvane.Playground.svg DESTINATION ${pg_icons}/scalable/apps)
  # Bitmaps for the menus and docks that do not draw SVG, made from the SVG.
  find_program(PG_RSVG_CONVERT rsvg-convert REQUIRED)
  foreach(size 48 64 128 256)
    set(png "${CMAKE_BINARY_DIR}/icons/${size}x${size}/com.corvane.Playground.png")
    add_custom_command(
      OUTPUT "${png}"
      COMMAND ${CMAKE_COMMAND} -E make_directory "${CMAKE_BINARY_DIR}/icons/${size}x${size}"
      COMMAND ${PG_RSVG_CONVERT} -w ${size} -h ${size} -o "${png}"
              "${PROJECT_SOURCE_DIR}/data/com.corvane.Playground.svg"
      DEPENDS "${PROJECT_SOURCE_DIR}/data/com.corvane.Playground.svg"
      COMMENT "Rendering the ${size} px icon")
    list(APPEND pg_package_files "${png}")
    install(FILES "${png}" DESTINATION ${pg_icons}/${size}x${size}/apps)
  endforeach()
  configure_file(data/com.corvane.Playground.metainfo.xml.in
                 "${CMAKE_BINARY_DIR}/package/com.corvane.Playground.metainfo.xml" @ONLY)
  install(FILES "${CMAKE_BINARY_DIR}/package/com.corvane.Playground.metainfo.xml"
          DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
endif()
add_custom_target(package-files ALL DEPENDS ${pg_package_files})

# `make uninstall`: removes what the last `cmake --install` of this build
# folder installed, by its manifest.
add_custom_target(uninstall
  COMMAND ${CMAKE_COMMAND} -DMANIFEST=${CMAKE_BINARY_DIR}/install_manifest.txt
          -DOWN_DIRS=${PG_INSTALLED_ROOT},${CMAKE_INSTALL_DATADIR}/doc/corvane-playground
          -P "${PROJECT_SOURCE_DIR}/cmake/uninstall.cmake"
  COMMENT "Removing the installed files")

# ---- the Debian package (`make package`) -----------------------------------
# The package is made from what `make build` built (the Makefile's package
# target builds first); installing does not build the tests again.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY TRUE)
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME corvane-playground)
set(CPACK_PACKAGE_VERSION "${PG_RELEASE}")
set(CPACK_PACKAGE_VENDOR Corvane)
set(CPACK_PACKAGE_CONTACT "Corvane <packages@corvane.com>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_OUTPUT_FILE_PREFIX "${CMAKE_BINARY_DIR}")
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "local Joomla playgrounds with the Corvane extension")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Corvane Playground makes and runs disposable Joomla sites that carry the
Corvane extension and its apps, each with its own MariaDB, PHP-FPM and
Caddy, reachable only on 127.0.0.1. One program has a desktop window and
a command line (corvane-playground --cli).")
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
set(CPACK_DEBIAN_FILE_NAME "corvane-playground_${PG_RELEASE}_amd64.deb")
set(CPACK_DEBIAN_PACKAGE_SECTION web)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://corvane.com/")
# What the program links is found by dpkg-shlibdeps; what it opens at its
# first use (the window's toolkit, libcurl, libarchive) and the programs the
# runtime links point at are named here. php.ini.tpl loads mysqlnd, mysqli
# and zip. The server packages start system services on installation; the
# program never uses them (README: how to turn them off).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "libwebkit2gtk-4.1-0, libgtk-3-0, libcurl4, libarchive13, mariadb-server-core, php8.2-cli, php8.2-fpm, php8.2-mysql, php8.2-zip, caddy, procps, xdg-utils")
set(CPACK_PRE_BUILD_SCRIPTS "${PROJECT_SOURCE_DIR}/cmake/package-links.cmake")
include(CPack)
