# Removes every file that the last `cmake --install` of a build folder
# installed, by its install manifest, then the program's own folders
# (<prefix>/INSTALLED_ROOT) once they are empty. Folders shared with other
# programs (bin/, share/applications/, the icon theme) stay.
#   cmake -DMANIFEST=<build>/install_manifest.txt -DINSTALLED_ROOT=lib/corvane-playground -P uninstall.cmake
if(NOT EXISTS "${MANIFEST}")
  message(FATAL_ERROR "${MANIFEST} is missing: nothing was installed from this build folder")
endif()
file(STRINGS "${MANIFEST}" files)
set(roots)
foreach(f IN LISTS files)
  if(IS_SYMLINK "${f}" OR EXISTS "${f}")
    message(STATUS "Removing: ${f}")
    file(REMOVE "${f}")
    if(IS_SYMLINK "${f}" OR EXISTS "${f}")
      message(FATAL_ERROR "could not remove ${f}")
    endif()
  endif()
  # <prefix>/<INSTALLED_ROOT>/..., whatever the prefix was.
  string(FIND "${f}" "/${INSTALLED_ROOT}/" at)
  if(at GREATER_EQUAL 0)
    string(LENGTH "/${INSTALLED_ROOT}" len)
    math(EXPR end "${at} + ${len}")
    string(SUBSTRING "${f}" 0 ${end} root)
    list(APPEND roots "${root}")
  endif()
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
