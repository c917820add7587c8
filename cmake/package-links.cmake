# Run by CPack on the staged tree before it is packed: the runtime's links
# point at the Debian programs by absolute paths (/usr/sbin/mariadbd); in the
# package, whose files all lie under /usr too, they become relative, as
# Debian's policy asks of links within one top-level folder. Where they
# resolve to stays the same.
cmake_policy(SET CMP0009 NEW)
file(GLOB_RECURSE links LIST_DIRECTORIES true
     "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/usr/lib/corvane-playground/runtime/*")
if(NOT links)
  message(FATAL_ERROR "no runtime under ${CPACK_TEMPORARY_INSTALL_DIRECTORY}/usr/lib/corvane-playground")
endif()
foreach(link IN LISTS links)
  if(NOT IS_SYMLINK "${link}")
    continue()
  endif()
  file(READ_SYMLINK "${link}" target)
  if(NOT target MATCHES "^/usr/")
    continue()
  endif()
  string(LENGTH "${CPACK_TEMPORARY_INSTALL_DIRECTORY}" staged)
  string(SUBSTRING "${link}" ${staged} -1 installed)
  get_filename_component(dir "${installed}" DIRECTORY)
  file(RELATIVE_PATH relative "${dir}" "${target}")
  file(REMOVE "${link}")
  file(CREATE_LINK "${relative}" "${link}" SYMBOLIC)
endforeach()
