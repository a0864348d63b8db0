# The translations template po/melvane.pot, extracted from the programs'
# sources at build time. Included after every program target is defined.

find_program(XGETTEXT_EXECUTABLE xgettext REQUIRED)

# Every source file of the programs and the support library, by target.
set(MELVANE_POT_SOURCES "")
foreach(target melvane_support melvane_copy melvane_test_eval melvane_test
               melvane_install_lib melvane_install)
  get_target_property(dir ${target} SOURCE_DIR)
  get_target_property(sources ${target} SOURCES)
  foreach(source ${sources})
    if(source MATCHES "^\\$<")
      continue()  # objects of another target, listed there
    endif()
    if(NOT IS_ABSOLUTE ${source})
      set(source ${dir}/${source})
    endif()
    file(RELATIVE_PATH relative ${CMAKE_SOURCE_DIR} ${source})
    list(APPEND MELVANE_POT_SOURCES ${relative})
  endforeach()
endforeach()
# Headers hold messages too (help texts, tables).
file(GLOB_RECURSE MELVANE_POT_HEADERS RELATIVE ${CMAKE_SOURCE_DIR} CONFIGURE_DEPENDS
     ${CMAKE_SOURCE_DIR}/lib/*.h ${CMAKE_SOURCE_DIR}/src/*.h)
list(APPEND MELVANE_POT_SOURCES ${MELVANE_POT_HEADERS})
list(REMOVE_DUPLICATES MELVANE_POT_SOURCES)
list(SORT MELVANE_POT_SOURCES)

# The author name is a build setting that install --version looks up in the
# catalogue: a generated file (named by its absolute path) brings it in.
set(MELVANE_POT_SETTINGS ${CMAKE_BINARY_DIR}/po/build_settings.cc)
file(CONFIGURE OUTPUT ${MELVANE_POT_SETTINGS}
     CONTENT "// TRANSLATORS: the name of install's author, shown by --version.\nN_(\"@MELVANE_AUTHOR@\")\n" @ONLY)

set(MELVANE_POT_FILES_LIST ${CMAKE_BINARY_DIR}/po/POTFILES)
string(REPLACE ";" "\n" pot_list "${MELVANE_POT_SOURCES};${MELVANE_POT_SETTINGS}")
file(WRITE ${MELVANE_POT_FILES_LIST}.in "${pot_list}\n")
configure_file(${MELVANE_POT_FILES_LIST}.in ${MELVANE_POT_FILES_LIST} COPYONLY)

set(MELVANE_POT ${CMAKE_BINARY_DIR}/po/melvane.pot)
set(MELVANE_XGETTEXT_OPTIONS
    --language=C++ --from-code=UTF-8 --keyword=_ --keyword=N_ --add-comments=TRANSLATORS:
    --package-name=melvane --package-version=${PROJECT_VERSION} --sort-by-file
    --no-location)
set(pot_depends "")
foreach(source ${MELVANE_POT_SOURCES})
  list(APPEND pot_depends ${CMAKE_SOURCE_DIR}/${source})
endforeach()
add_custom_command(
  OUTPUT ${MELVANE_POT}
  COMMAND ${XGETTEXT_EXECUTABLE} ${MELVANE_XGETTEXT_OPTIONS} --directory=${CMAKE_SOURCE_DIR}
          --files-from=${MELVANE_POT_FILES_LIST} --output=${MELVANE_POT}
  DEPENDS ${pot_depends} ${MELVANE_POT_SETTINGS} ${MELVANE_POT_FILES_LIST}
  COMMENT "Extracting messages into po/melvane.pot"
  VERBATIM)
add_custom_target(melvane_pot ALL DEPENDS ${MELVANE_POT})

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
