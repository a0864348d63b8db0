# Installation layout and the Debian package.
#
# Every Debian system already has programs named test and install, so the
# package keeps its programs and manual pages in directories of its own:
#   <prefix>/lib/melvane/bin/{test,install}
#   <prefix>/share/melvane/man/man1/{test,install}.1
# and the bash completion in <prefix>/share/bash-completion/completions/.
# Put <prefix>/lib/melvane/bin first on PATH (and <prefix>/share/melvane/man
# on MANPATH) to use them in place of the system's.

set(MELVANE_BIN_DIR lib/melvane/bin)
set(MELVANE_MAN_DIR share/melvane/man/man1)

install(PROGRAMS ${CMAKE_BINARY_DIR}/bin/test ${CMAKE_BINARY_DIR}/bin/install
        DESTINATION ${MELVANE_BIN_DIR})
install(FILES ${CMAKE_SOURCE_DIR}/man/test.1 ${CMAKE_SOURCE_DIR}/man/install.1
        DESTINATION ${MELVANE_MAN_DIR})
install(FILES ${CMAKE_SOURCE_DIR}/completion/install.bash
        DESTINATION share/bash-completion/completions RENAME install)
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION share/doc/melvane)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME melvane)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "melvane developers <dev@melvane.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "conditional expressions and file installation with exact behaviour")
set(CPACK_PACKAGE_DESCRIPTION
    "Two command-line programs, test and install, kept in /usr/lib/melvane/bin\nbeside the system's own; put that directory first on PATH to use them.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The run-time dependencies are read off the programs themselves: glibc,
# libacl and whatever part of the C++ runtime stays dynamic.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
include(CPack)
