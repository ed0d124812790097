# What `cmake --install` puts in place and what `cpack -G DEB` packs: the
# program, its manual page and shell completions (both generated from the
# built program's own command tree), the example configuration and the README.

include(GNUInstallDirs)

option(ZELKORA_DOCS "Generate the manual page and the shell completions" ON)
find_program(GZIP gzip REQUIRED)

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
  set(docs ${CMAKE_BINARY_DIR}/docs)
  set(man_include ${CMAKE_SOURCE_DIR}/cli/zelkora-cli.h2m)
  add_custom_command(
    OUTPUT ${docs}/zelkora-cli.1 ${docs}/zelkora-cli.bash ${docs}/_zelkora-cli ${docs}/zelkora-cli.fish
    COMMAND ${CMAKE_COMMAND} -E make_directory ${docs}
    # --help-all carries every command's help, so the page lists them all. The
    # page names the documentation folder, which is known only at install time.
    COMMAND ${HELP2MAN} --no-info --section=1 --help-option=--help-all
            --include=${man_include} --output=${docs}/zelkora-cli.1 $<TARGET_FILE:zelkora-cli>
    COMMAND $<TARGET_FILE:zelkora-cli> completions bash > ${docs}/zelkora-cli.bash
    COMMAND $<TARGET_FILE:zelkora-cli> completions zsh > ${docs}/_zelkora-cli
    COMMAND $<TARGET_FILE:zelkora-cli> completions fish > ${docs}/zelkora-cli.fish
    DEPENDS zelkora-cli ${man_include}
    COMMENT "Generating the zelkora-cli manual page and shell completions"
    VERBATIM)
  add_custom_target(zelkora-cli-docs ALL
    DEPENDS ${docs}/zelkora-cli.1 ${docs}/zelkora-cli.bash ${docs}/_zelkora-cli ${docs}/zelkora-cli.fish)

  # The manual page is written for the prefix of the install (/usr for the
  # package, /usr/local or --prefix for cmake --install), so that its FILES
  # section names the example configuration where this install puts it; then
  # compressed without a name or time stamp, as Debian installs manual pages.
  # The page holds the plain word ZELKORA_DOC_DIR in its place: the install
  # script runs under old policies, where an @name@ in a quoted text is expanded.
  install(CODE "set(zelkora_man_page [[${docs}/zelkora-cli.1]])
    set(zelkora_gzip [[${GZIP}]])
    set(zelkora_man_dir [[${CMAKE_INSTALL_MANDIR}/man1]])
    set(zelkora_doc_dir [[${CMAKE_INSTALL_DATAROOTDIR}/doc/zelkora-cli]])")
  install(CODE [[
    foreach(dir zelkora_man_dir zelkora_doc_dir)
      if(NOT IS_ABSOLUTE "${${dir}}")
        set(${dir} "${CMAKE_INSTALL_PREFIX}/${${dir}}")
      endif()
    endforeach()
    file(READ "${zelkora_man_page}" zelkora_page)
    string(REPLACE "ZELKORA_DOC_DIR" "${zelkora_doc_dir}" zelkora_page "${zelkora_page}")
    set(zelkora_man "$ENV{DESTDIR}${zelkora_man_dir}/zelkora-cli.1")
    message(STATUS "Installing: ${zelkora_man}.gz")
    file(MAKE_DIRECTORY "$ENV{DESTDIR}${zelkora_man_dir}")
    file(WRITE "${zelkora_man}" "${zelkora_page}")
    execute_process(COMMAND "${zelkora_gzip}" -9 -n -f "${zelkora_man}" RESULT_VARIABLE zelkora_gzipped)
    if(NOT zelkora_gzipped EQUAL 0)
      message(FATAL_ERROR "gzip failed on ${zelkora_man}")
    endif()
    list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${zelkora_man_dir}/zelkora-cli.1.gz")
  ]])
  install(FILES ${docs}/zelkora-cli.bash DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions
          RENAME zelkora-cli)
  install(FILES ${docs}/_zelkora-cli DESTINATION ${zelkora_zsh_dir})
  install(FILES ${docs}/zelkora-cli.fish DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/fish/vendor_completions.d)
endif()

# The Debian package: installed under /usr, runtime dependencies from the linked
# libraries (dpkg-shlibdeps).
#
# Its copyright file (machine-readable format) and its changelog, which Debian
# keeps in the package's documentation folder; the changelog entry is dated
# SOURCE_DATE_EPOCH when that is set, so a package can be rebuilt the same.
set(zelkora_deb_revision 1)
string(TIMESTAMP ZELKORA_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
set(ZELKORA_DEB_VERSION ${PROJECT_VERSION}-${zelkora_deb_revision})
set(ZELKORA_DEB_MAINTAINER "Zelkora maintainers <maintainers@zelkora.invalid>")
configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/changelog.in ${CMAKE_BINARY_DIR}/debian/changelog.Debian @ONLY)
add_custom_command(
  OUTPUT ${CMAKE_BINARY_DIR}/debian/changelog.Debian.gz
  COMMAND ${GZIP} -9 -n -c ${CMAKE_BINARY_DIR}/debian/changelog.Debian > ${CMAKE_BINARY_DIR}/debian/changelog.Debian.gz
  DEPENDS ${CMAKE_BINARY_DIR}/debian/changelog.Debian
  COMMENT "Compressing the Debian changelog")
add_custom_target(zelkora-debian-changelog ALL DEPENDS ${CMAKE_BINARY_DIR}/debian/changelog.Debian.gz)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/debian/copyright ${CMAKE_BINARY_DIR}/debian/changelog.Debian.gz
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/zelkora-cli)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zelkora-cli)
set(CPACK_PACKAGE_VENDOR "Zelkora")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Command-line client of a DXtrade or Interactive Brokers brokerage account")
# The extended description, in lines of the control file's width.
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
  "zelkora-cli connects to a DXtrade web trading platform or to a running TWS"
  "or IB Gateway, runs one command and exits. It shows account status and"
  "metrics, open positions, pending orders, the accounts, the order history of"
  "a date range (table, CSV or JSON), instrument information with easy or"
  "hard to borrow status, and the short-locate workflow. It never places"
  "orders itself.")
set(CPACK_PACKAGE_CONTACT "${ZELKORA_DEB_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_RELEASE ${zelkora_deb_revision})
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
