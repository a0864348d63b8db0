# The translations template. po/melvane.pot in the source tree is the
# committed one that translators start from; the build extracts a fresh one
# into po/melvane.pot of the build tree with the build's settings (its header
# and the author name), and the target melvane_update_po rewrites the
# committed template and merges it into every po/*.po. Both run
# scripts/translations.sh, which needs gettext's tools only.

# The script runs gettext's tools from the search path.
find_program(XGETTEXT_EXECUTABLE xgettext REQUIRED)

set(MELVANE_POT ${CMAKE_BINARY_DIR}/po/melvane.pot)
set(MELVANE_TRANSLATIONS_SCRIPT ${CMAKE_SOURCE_DIR}/scripts/translations.sh)
set(MELVANE_TRANSLATIONS_ENV
    MELVANE_VERSION=${PROJECT_VERSION} MELVANE_AUTHOR=${MELVANE_AUTHOR}
    MELVANE_HOME_PAGE=${MELVANE_HOME_PAGE})
# The files the script extracts from.
file(GLOB_RECURSE pot_depends CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/lib/*.cc
     ${CMAKE_SOURCE_DIR}/lib/*.h ${CMAKE_SOURCE_DIR}/src/*.cc ${CMAKE_SOURCE_DIR}/src/*.h)
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/po)
add_custom_command(
  OUTPUT ${MELVANE_POT}
  COMMAND ${CMAKE_COMMAND} -E env ${MELVANE_TRANSLATIONS_ENV} bash ${MELVANE_TRANSLATIONS_SCRIPT}
          pot ${MELVANE_POT}
  DEPENDS ${pot_depends} ${MELVANE_TRANSLATIONS_SCRIPT}
  COMMENT "Extracting messages into po/melvane.pot"
  VERBATIM)
add_custom_target(melvane_pot ALL DEPENDS ${MELVANE_POT})
# The committed template takes the default settings of CMakeLists.txt,
# whatever this build's are, as the template check expects.
add_custom_target(
  melvane_update_po
  COMMAND ${CMAKE_COMMAND} -E env --unset=MELVANE_VERSION --unset=MELVANE_AUTHOR
          --unset=MELVANE_HOME_PAGE bash ${MELVANE_TRANSLATIONS_SCRIPT} update
  COMMENT "Updating po/melvane.pot and merging it into every po/*.po"
  VERBATIM)

# The shipped catalogues: every po/LL.po is compiled into
# po/LL/LC_MESSAGES/<domain>.mo of the build tree (so that the build tree's po
# directory can serve as a catalogue directory) and installed into the
# catalogue directory the programs were built to read, MELVANE_LOCALEDIR
# (given relative to the prefix when it lies inside it).
find_program(MSGFMT_EXECUTABLE msgfmt REQUIRED)
file(GLOB MELVANE_PO_FILES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/po/*.po)
list(SORT MELVANE_PO_FILES)
set(MELVANE_LANGUAGES "")
set(mo_files "")
foreach(po ${MELVANE_PO_FILES})
  get_filename_component(lang ${po} NAME_WE)
  list(APPEND MELVANE_LANGUAGES ${lang})
  set(mo ${CMAKE_BINARY_DIR}/po/${lang}/LC_MESSAGES/${MELVANE_TEXT_DOMAIN}.mo)
  # msgfmt --check fails on errors only; any warning it prints fails too.
  add_custom_command(
    OUTPUT ${mo}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/po/${lang}/LC_MESSAGES
    COMMAND
      bash -c
      "out=$(\"$0\" --check --output-file=\"$1\" \"$2\" 2>&1); status=$?; if [[ -n $out ]]; then printf '%s\\n' \"$out\" >&2; rm -f \"$1\"; exit 1; fi; exit $status"
      ${MSGFMT_EXECUTABLE} ${mo} ${po}
    DEPENDS ${po}
    COMMENT "Compiling the ${lang} catalogue"
    VERBATIM)
  list(APPEND mo_files ${mo})
  install(FILES ${mo} DESTINATION ${MELVANE_LOCALEDIR_DESTINATION}/${lang}/LC_MESSAGES)
endforeach()
add_custom_target(melvane_catalogues ALL DEPENDS ${mo_files})
