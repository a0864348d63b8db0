# Installation layout.
#
# Every Debian system already has programs named test and install, so
# melvane keeps its programs in a directory of its own and reaches them
# through names that cannot collide (prefix /usr):
#   /usr/lib/melvane/bin/{test,install}         the programs
#   /usr/bin/melvane-{test,install}             relative links to them
#   /usr/share/man/man1/melvane-{test,install}.1.gz
#   /usr/share/info/melvane.info.gz             the manual, nodes "test invocation"
#                                               and "install invocation"
#   /usr/share/bash-completion/completions/melvane-install
#   /usr/share/locale/LL/LC_MESSAGES/melvane.mo (cmake/translations.cmake)
#   /usr/share/doc/melvane/{README.md,NEWS,LICENSE}
# Every destination is relative to the install prefix. The Debian package
# (debian/) is built from these rules by dpkg-buildpackage; it adds the
# copyright file (in place of LICENSE) and the changelog, and its info
# directory entry and manual page index are kept up to date by the triggers
# of install-info and man-db.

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
# the install step strips them itself when asked (cmake --install --strip),
# dropping the notes that only the build needs as well. The package build
# installs them unstripped: dh_strip strips them and keeps the debugging
# information in the -dbgsym package.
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

# Manual pages, compressed. Every generator needs the output directories made
# beforehand (Ninja makes them itself, Make does not).
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/man ${CMAKE_BINARY_DIR}/doc)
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

# The documentation of the source tree itself.
install(FILES ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_SOURCE_DIR}/NEWS ${CMAKE_SOURCE_DIR}/LICENSE
        DESTINATION share/doc/melvane)

add_custom_target(melvane_docs ALL DEPENDS ${man_outputs} ${MELVANE_INFO}.gz)

# bash-completion loads a completion by the name of the command.
install(FILES ${CMAKE_SOURCE_DIR}/completion/install.bash
        DESTINATION share/bash-completion/completions RENAME melvane-install)

# ninja dist: the release tarball of the committed tree (HEAD) and its
# SHA-256 sum, written into the build tree.
add_custom_target(dist
  COMMAND bash ${CMAKE_SOURCE_DIR}/scripts/release.sh --output ${CMAKE_BINARY_DIR}
  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
  USES_TERMINAL VERBATIM)
