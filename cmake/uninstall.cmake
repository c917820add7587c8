# Removes every file that the last `cmake --install` of a build folder
# installed, by its install manifest, then the program's own folders
# (<prefix>/<each of OWN_DIRS>, a comma-separated list) once only folders are
# left in them. Folders shared with other programs (bin/,
# share/applications/, the icon theme) stay.
#   cmake -DMANIFEST=<build>/install_manifest.txt \
#         -DOWN_DIRS=lib/corvane-playground,share/doc/corvane-playground -P uninstall.cmake
if(NOT EXISTS "${MANIFEST}")
  message(FATAL_ERROR "${MANIFEST} is missing: nothing was installed from this build folder")
endif()
file(STRINGS "${MANIFEST}" files)
string(REPLACE "," ";" own_dirs "${OWN_DIRS}")
set(roots)
foreach(f IN LISTS files)
  if(IS_SYMLINK "${f}" OR EXISTS "${f}")
    message(STATUS "Removing: ${f}")
    file(REMOVE "${f}")
    if(IS_SYMLINK "${f}" OR EXISTS "${f}")
      message(FATAL_ERROR "could not remove ${f}")
    endif()
  endif()
  # <prefix>/<own folder>/..., whatever the prefix was.
  foreach(own IN LISTS own_dirs)
    string(FIND "${f}" "/${own}/" at REVERSE)
    if(at GREATER_EQUAL 0)
      string(LENGTH "/${own}" len)
      math(EXPR end "${at} + ${len}")
      string(SUBSTRING "${f}" 0 ${end} root)
      list(APPEND roots "${root}")
    endif()
  endforeach()
endforeach()
list(REMOVE_DUPLICATES roots)
foreach(root IN LISTS roots)
  # Only folders, and only when nothing but folders is left in them: a file
  # that the manifest did not name is somebody else's and keeps its place.
  if(IS_DIRECTORY "${root}" AND NOT IS_SYMLINK "${root}")
    file(GLOB_RECURSE left LIST_DIRECTORIES false "${root}/*")
    if(left)
      message(WARNING "${root} holds files that were not installed from here; it stays")
    else()
      message(STATUS "Removing: ${root}")
      file(REMOVE_RECURSE "${root}")
    endif()
  endif()
endforeach()
file(REMOVE "${MANIFEST}")
