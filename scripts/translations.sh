#!/usr/bin/env bash
# The translators' workflow; needs only gettext's tools, no build.
#   scripts/translations.sh update         regenerate po/melvane.pot from the sources
#                                          and merge it into every po/*.po
#   scripts/translations.sh pot OUTPUT     extract the template into OUTPUT
#   scripts/translations.sh merge DIR      merge DIR/melvane.pot into every DIR/*.po
#   scripts/translations.sh messages FILE  print the messages of a template or
#                                          catalogue, without header, locations or
#                                          order, for comparing two of them
# The template's header takes the version, the author name (a message too:
# install --version looks it up) and the home page from the environment
# (MELVANE_VERSION, MELVANE_AUTHOR, MELVANE_HOME_PAGE; the build passes its
# settings), else from the defaults in CMakeLists.txt.
set -euo pipefail

src=$(cd "$(dirname "$0")/.." && pwd)

# setting NAME: the default value of a build setting in CMakeLists.txt.
setting() {
  local value
  value=$(sed -n "s/^set($1 \"\\([^\"]*\\)\" CACHE .*/\\1/p" "$src/CMakeLists.txt")
  [[ -n $value ]] || {
    echo "translations.sh: no default for $1 in CMakeLists.txt" >&2
    exit 1
  }
  printf '%s\n' "$value"
}
version=${MELVANE_VERSION:-$(sed -n 's/^project(melvane VERSION \([^ )]*\).*/\1/p' "$src/CMakeLists.txt")}
[[ -n $version ]] || {
  echo "translations.sh: no version in CMakeLists.txt" >&2
  exit 1
}
author=${MELVANE_AUTHOR:-$(setting MELVANE_AUTHOR)}
home_page=${MELVANE_HOME_PAGE:-$(setting MELVANE_HOME_PAGE)}
# Where the programs' help sends reports of translation mistakes.
bugs_address=${home_page}translations/

# extract OUTPUT: a fresh template in OUTPUT.
extract() {
  local output=$1 settings
  settings=$(mktemp -d)
  # The author name is a build setting, not a literal of the sources: a
  # stand-in file named after the setting brings it in.
  printf '// TRANSLATORS: the name of the author of install, shown by --version (the\n// build setting MELVANE_AUTHOR); translate it only to spell it in another script.\nN_("%s")\n' \
    "$author" >"$settings/MELVANE_AUTHOR"
  {
    echo MELVANE_AUTHOR
    (cd "$src" && find lib src -name '*.cc' -o -name '*.h' | LC_ALL=C sort)
  } >"$settings/files"
  xgettext --language=C++ --from-code=UTF-8 --keyword=_ --keyword=N_ \
    --add-comments=TRANSLATORS: --sort-by-file --copyright-holder='the melvane authors' \
    --package-name=melvane --package-version="$version" --msgid-bugs-address="$bugs_address" \
    --directory="$settings" --directory="$src" --files-from="$settings/files" --output=- |
    sed '1s/^# SOME DESCRIPTIVE TITLE\.$/# Messages of the melvane programs test and install./' >"$output"
  rm -rf "$settings"
}

# messages FILE: every entry but the header, with its comments and flags,
# sorted, without locations.
messages() {
  msgcat --no-location --no-wrap --sort-output "$1" | awk 'header && /^$/ { header = 0; next } !header' header=1
}

# pot OUTPUT: OUTPUT becomes a fresh template, but keeps its creation date
# (and so stays untouched) when nothing else has changed.
pot() {
  local output=$1 fresh
  fresh=$(mktemp)
  extract "$fresh"
  if [[ -f $output ]] &&
    diff -q <(grep -v '^"POT-Creation-Date:' "$output") <(grep -v '^"POT-Creation-Date:' "$fresh") >/dev/null; then
    rm -f "$fresh"
  else
    mv "$fresh" "$output"
    chmod 644 "$output"
  fi
}

# merge DIR: every catalogue DIR/*.po brought up to date with DIR/melvane.pot.
# msgmerge writes the entries in the template's order: a catalogue already in
# that order keeps it, and one whose messages did not change stays as it is.
merge() {
  local po
  for po in "$1"/*.po; do
    msgmerge --quiet --update --backup=off --previous "$po" "$1/melvane.pot"
  done
}

case ${1-} in
  pot)
    pot "${2:?usage: translations.sh pot OUTPUT}"
    ;;
  messages)
    messages "${2:?usage: translations.sh messages FILE}"
    ;;
  merge)
    merge "${2:?usage: translations.sh merge DIR}"
    ;;
  update)
    pot "$src/po/melvane.pot"
    merge "$src/po"
    ;;
  *)
    echo "usage: translations.sh update | pot OUTPUT | merge DIR | messages FILE" >&2
    exit 2
    ;;
esac
