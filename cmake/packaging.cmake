# Installation layout and the Debian package.
#
# Every Debian system already has programs named test and install, so the
# package keeps its programs in a directory of its own and reaches them
# through names that cannot collide (prefix /usr):
#   /usr/lib/melvane/bin/{test,install}         the programs
#   /usr/bin/melvane-{test,install}             relative links to them
#   /usr/share/man/man1/melvane-{test,install}.1.gz
#   /usr/share/info/melvane.info.gz             the manual, nodes "test invocation"
#                                               and "install invocation"
#   /usr/share/bash-completion/completions/melvane-install
#   /usr/share/doc/melvane/{copyright,changelog.gz,README.md}
# The info directory entry and the manual page index are kept up to date by
# the triggers of install-info and man-db: the package has no maintainer scripts.

set(MELVANE_BIN_DIR lib/melvane/bin)

find_program(GZIP_EXECUTABLE gzip REQUIRED)
find_program(MAKEINFO_EXECUTABLE makeinfo REQUIRED)

# gzip_file(OUTPUT INPUT): OUTPUT is INPUT compressed at build time, without
# a name or time stamp in the header so that the package is reproducible.
function(melvane_gzip output input)
  add_custom_command(OUTPUT ${output}
    COMMAND ${GZIP_EXECUTABLE} -9 -n -c ${input} > ${output}
    DEPENDS ${input}
    VERBATIM)
endfunction()

# Programs. They are copied into bin/ after linking and installed as plain
# files, which the automatic stripping of installed targets does not cover:
# the install step strips them itself when asked (cmake --install --strip, and
# cpack through CPACK_STRIP_FILES), dropping the notes that only the build
# needs as well.
foreach(program test install)
  install(PROGRAMS ${CMAKE_BINARY_DIR}/bin/${program} DESTINATION ${MELVANE_BIN_DIR})
  install(CODE "
    if(CMAKE_INSTALL_DO_STRIP)
      execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment --remove-section=.note
        \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${MELVANE_BIN_DIR}/${program}\"
        RESULT_VARIABLE status)
      if(NOT status EQUAL 0)
        message(FATAL_ERROR \"cannot strip ${program}\")
      endif()
    endif()")
  # The command on the ordinary search path, a link relative to the prefix.
  file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/links)
  file(CREATE_LINK ../${MELVANE_BIN_DIR}/${program} ${CMAKE_BINARY_DIR}/links/melvane-${program}
       SYMBOLIC)
  install(FILES ${CMAKE_BINARY_DIR}/links/melvane-${program} DESTINATION bin)
endforeach()

# Manual pages, compressed.
set(man_outputs "")
foreach(page melvane-test.1 melvane-install.1)
  melvane_gzip(${CMAKE_BINARY_DIR}/man/${page}.gz ${CMAKE_SOURCE_DIR}/man/${page})
  list(APPEND man_outputs ${CMAKE_BINARY_DIR}/man/${page}.gz)
endforeach()
install(FILES ${man_outputs} DESTINATION share/man/man1)

# The info manual.
set(MELVANE_INFO ${CMAKE_BINARY_DIR}/doc/melvane.info)
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/doc/version.texi
     CONTENT "@set VERSION @PROJECT_VERSION@\n@set YEAR @MELVANE_COPYRIGHT_YEAR@\n" @ONLY)
add_custom_command(OUTPUT ${MELVANE_INFO}
  COMMAND ${MAKEINFO_EXECUTABLE} --no-split -I ${CMAKE_BINARY_DIR}/doc
          -o ${MELVANE_INFO} ${CMAKE_SOURCE_DIR}/doc/melvane.texi
  DEPENDS ${CMAKE_SOURCE_DIR}/doc/melvane.texi ${CMAKE_BINARY_DIR}/doc/version.texi
  COMMENT "Building the info manual"
  VERBATIM)
melvane_gzip(${MELVANE_INFO}.gz ${MELVANE_INFO})
install(FILES ${MELVANE_INFO}.gz DESTINATION share/info)

# Debian's documentation files: the copyright file as it is, the changelog
# compressed.
melvane_gzip(${CMAKE_BINARY_DIR}/packaging/changelog.gz ${CMAKE_SOURCE_DIR}/packaging/changelog)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/copyright ${CMAKE_BINARY_DIR}/packaging/changelog.gz
              ${CMAKE_SOURCE_DIR}/README.md
        DESTINATION share/doc/melvane)

add_custom_target(melvane_docs ALL
  DEPENDS ${man_outputs} ${MELVANE_INFO}.gz ${CMAKE_BINARY_DIR}/packaging/changelog.gz)

# bash-completion loads a completion by the name of the command.
install(FILES ${CMAKE_SOURCE_DIR}/completion/install.bash
        DESTINATION share/bash-completion/completions RENAME melvane-install)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME melvane)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "melvane developers <dev@melvane.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "conditional expressions and file installation with exact behaviour")
set(CPACK_PACKAGE_DESCRIPTION
    "Two command-line programs, test and install, kept in /usr/lib/melvane/bin\nbeside the system's own and run as melvane-test and melvane-install.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The run-time dependencies are read off the programs themselves. Both link
# the C++ runtime in statically, and install links libacl's archive when
# libacl1-dev has one (it does on Debian), so the C library is what remains;
# libacl1 joins it only where the archive is missing.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
include(CPack)
