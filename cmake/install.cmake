# What `cmake --install` puts in place and what `cpack -G DEB` packs: the
# program, its manual page and shell completions (both generated from the
# built program's own command tree), the example configuration and the README.

include(GNUInstallDirs)

option(ZELKORA_DOCS "Generate the manual page and the shell completions" ON)

install(TARGETS zelkora-cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The WebSocket module, where the program looks for it (relative to its own folder).
install(TARGETS zelkora_websocket LIBRARY DESTINATION ${ZELKORA_MODULE_DIR})
install(FILES ${CMAKE_SOURCE_DIR}/config.example.toml ${CMAKE_SOURCE_DIR}/README.md
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/zelkora-cli)

# Debian's zsh reads packaged completions from /usr/share/zsh/vendor-completions;
# under any other prefix (/usr/local) its fpath has <prefix>/share/zsh/site-functions.
# The prefix is known only at install time: cpack installs with /usr whatever
# the build tree was configured with.
set(ZELKORA_ZSH_COMPLETION_DIR "" CACHE STRING
  "Where zsh completions are installed, relative to the prefix; empty picks by the prefix at install time")
if(ZELKORA_ZSH_COMPLETION_DIR)
  set(zelkora_zsh_dir ${ZELKORA_ZSH_COMPLETION_DIR})
else()
  install(CODE [[
    if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
      set(zelkora_zsh_dir share/zsh/vendor-completions)
    else()
      set(zelkora_zsh_dir share/zsh/site-functions)
    endif()]])
  set(zelkora_zsh_dir "\${zelkora_zsh_dir}")
endif()

if(ZELKORA_DOCS)
  find_program(HELP2MAN help2man)
  if(NOT HELP2MAN)
    message(FATAL_ERROR "help2man is needed for the manual page: run scripts/setup, or configure with -DZELKORA_DOCS=OFF")
  endif()
  find_program(GZIP gzip REQUIRED)
  set(docs ${CMAKE_BINARY_DIR}/docs)
  set(man_include ${CMAKE_SOURCE_DIR}/cli/zelkora-cli.h2m)
  add_custom_command(
    OUTPUT ${docs}/zelkora-cli.1.gz ${docs}/zelkora-cli.bash ${docs}/_zelkora-cli ${docs}/zelkora-cli.fish
    COMMAND ${CMAKE_COMMAND} -E make_directory ${docs}
    # --help-all carries every command's help, so the page lists them all.
    COMMAND ${HELP2MAN} --no-info --section=1 --help-option=--help-all
            --include=${man_include} --output=${docs}/zelkora-cli.1 $<TARGET_FILE:zelkora-cli>
    # Compressed without a name or time stamp, as Debian installs manual pages.
    COMMAND ${GZIP} -9 -n -f ${docs}/zelkora-cli.1
    COMMAND $<TARGET_FILE:zelkora-cli> completions bash > ${docs}/zelkora-cli.bash
    COMMAND $<TARGET_FILE:zelkora-cli> completions zsh > ${docs}/_zelkora-cli
    COMMAND $<TARGET_FILE:zelkora-cli> completions fish > ${docs}/zelkora-cli.fish
    DEPENDS zelkora-cli ${man_include}
    COMMENT "Generating the zelkora-cli manual page and shell completions"
    VERBATIM)
  add_custom_target(zelkora-cli-docs ALL
    DEPENDS ${docs}/zelkora-cli.1.gz ${docs}/zelkora-cli.bash ${docs}/_zelkora-cli ${docs}/zelkora-cli.fish)

  install(FILES ${docs}/zelkora-cli.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES ${docs}/zelkora-cli.bash DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions
          RENAME zelkora-cli)
  install(FILES ${docs}/_zelkora-cli DESTINATION ${zelkora_zsh_dir})
  install(FILES ${docs}/zelkora-cli.fish DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/fish/vendor_completions.d)
endif()

# The Debian package: installed under /usr, runtime dependencies from the linked
# libraries (dpkg-shlibdeps).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zelkora-cli)
set(CPACK_PACKAGE_VENDOR "Zelkora")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Command-line client of a DXtrade or Interactive Brokers brokerage account")
set(CPACK_PACKAGE_CONTACT "Zelkora maintainers <maintainers@zelkora.invalid>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# dpkg-shlibdeps sees only linked libraries; the ones opened at run time are named here.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "${ZELKORA_DLOPEN_DEB_DEPENDS}")
set(CPACK_STRIP_FILES ON)
# The credential store is the desktop's Secret Service; without one the
# program still runs for Interactive Brokers.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "gnome-keyring | keepassxc, libsecret-tools")
include(CPack)
