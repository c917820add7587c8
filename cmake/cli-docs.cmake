# The shell completions and the manual page, written at build time by a small
# tool from the command line's own command table (src/cli/docs.cpp), so that
# they name exactly the commands and options the program accepts.
include(GNUInstallDirs)

add_executable(cli-docs src/cli/tool/cli_docs.cpp)
target_link_libraries(cli-docs PRIVATE cli)
pg_warnings(cli-docs strict)

set(PG_CLI_DOCS_DIR "${CMAKE_CURRENT_BINARY_DIR}/cli-docs-out")
set(PG_CLI_DOCS
  "${PG_CLI_DOCS_DIR}/corvane-playground.bash"
  "${PG_CLI_DOCS_DIR}/_corvane-playground"
  "${PG_CLI_DOCS_DIR}/corvane-playground.fish"
  "${PG_CLI_DOCS_DIR}/corvane-playground.1")
# Manual pages are installed compressed, as Debian's policy (and lintian) asks;
# -n keeps the name and time out of the file, so the package builds the same.
add_custom_command(
  OUTPUT ${PG_CLI_DOCS} "${PG_CLI_DOCS_DIR}/corvane-playground.1.gz"
  COMMAND ${CMAKE_COMMAND} -E make_directory "${PG_CLI_DOCS_DIR}"
  COMMAND cli-docs "${PG_CLI_DOCS_DIR}"
  COMMAND gzip -9n -c "${PG_CLI_DOCS_DIR}/corvane-playground.1" > "${PG_CLI_DOCS_DIR}/corvane-playground.1.gz"
  DEPENDS cli-docs
  COMMENT "Writing the shell completions and the manual page")
add_custom_target(cli-docs-files ALL DEPENDS ${PG_CLI_DOCS} "${PG_CLI_DOCS_DIR}/corvane-playground.1.gz")

install(FILES "${PG_CLI_DOCS_DIR}/corvane-playground.bash"
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
        RENAME corvane-playground)
install(FILES "${PG_CLI_DOCS_DIR}/_corvane-playground"
        DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions)
install(FILES "${PG_CLI_DOCS_DIR}/corvane-playground.fish"
        DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d)
install(FILES "${PG_CLI_DOCS_DIR}/corvane-playground.1.gz"
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
