# The committed translations template po/melvane.pot holds exactly the
# messages of the sources, with their locations, translator comments and the
# address for bug reports, and the update leaves every catalogue in the
# template's order.
source "$(dirname "$0")/common.sh"
script=$src/scripts/translations.sh
committed=$src/po/melvane.pot
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
[[ -f $committed ]] || fail "no template po/melvane.pot"

# Messages with their comments and flags, in no particular order and without
# locations or dates: moving code leaves the template current.
messages() {
  bash "$script" messages "$1"
}
# The committed template is made with the default settings, by the script
# alone (no build needed); the built one with the build's.
env -u MELVANE_VERSION -u MELVANE_AUTHOR -u MELVANE_HOME_PAGE \
  bash "$script" pot "$work/fresh.pot" || fail "the extraction failed"
if ! difference=$(diff <(messages "$committed") <(messages "$work/fresh.pot")); then
  fail "po/melvane.pot does not hold the sources' messages: run ninja -C build melvane_update_po"$'\n'"$difference"
fi
bash "$script" pot "$work/build.pot" || fail "the extraction with the build's settings failed"
[[ "$(messages "$bin/po/melvane.pot")" == "$(messages "$work/build.pot")" ]] ||
  fail "the built template is stale: rebuild the melvane_pot target"

grep -qxF "\"Report-Msgid-Bugs-To: ${MELVANE_HOME_PAGE:?}translations/\\n\"" "$committed" ||
  fail "the template does not name the translation-report address"
grep -qx '"Project-Id-Version: melvane [0-9][0-9.]*\\n"' "$committed" ||
  fail "the template does not name the package and its version"
grep -qE '^#: lib/quote\.cc:[0-9]+$' "$committed" || fail "the template has no source locations"

for message in "memory exhausted" "write error" "missing argument after %s" \
  "extra argument %s" "invalid mode %s" "missing file operand" "backup type" \
  "Try '%s --help' for more information.\n" "cannot stat %s" "creating directory %s"; do
  grep -qF "msgid \"$message\"" "$committed" || fail "the template lacks \"$message\""
done

# The author name is a build setting, yet install --version looks it up too.
author=$(LC_ALL=C "$bin/bin/install" --version | sed -n 's/^Written by \(.*\)\.$/\1/p')
[[ -n $author ]] || fail "install --version names no author"
grep -qF "msgid \"$author\"" "$bin/po/melvane.pot" || fail "the template lacks the author name \"$author\""

# Messages whose form a translator cannot guess carry a note: the quotation
# marks, every author line, the help's addresses and commands, the keyword
# complaints. Prints the msgid of each such entry without a TRANSLATORS note.
msgcat --no-wrap "$committed" | awk '
  BEGIN { RS = "" }
  {
    id = ""; inside = 0
    n = split($0, lines, "\n")
    for (i = 1; i <= n; i++) {
      line = lines[i]
      if (line ~ /^msgid /) { inside = 1; sub(/^msgid /, "", line) }
      else if (line ~ /^msgstr/) inside = 0
      if (inside) { gsub(/^"|"$/, "", line); id = id line }
    }
    if ((id ~ /^(`|'\''|Written by |Try |Full documentation|or available locally|invalid argument|ambiguous argument|backup type|Usage: )/ ||
         id ~ /online help/ || id ~ /^  +-/) && $0 !~ /#\. TRANSLATORS:/)
      print id
  }' >"$work/unexplained"
[[ -s $work/unexplained ]] && fail "messages without a translator note:"$'\n'"$(cat "$work/unexplained")"
[[ $(msgcat --no-wrap "$committed" | grep -c '^msgid "Written by\|^"Written by') -eq 10 ]] ||
  fail "the template lacks some of the ten author lines"

# Merging the template into a copy of the catalogues changes nothing: they are
# in the template's order and form, so that an update shows only what changed.
mkdir "$work/po"
cp "$src"/po/*.po "$committed" "$work/po/"
bash "$script" merge "$work/po" || fail "the merge failed"
for po in "$src"/po/*.po; do
  name=po/$(basename "$po")
  cmp -s "$po" "$work/$name" ||
    fail "merging the template changes $name: run ninja -C build melvane_update_po"$'\n'"$(diff "$po" "$work/$name" | head -20)"
done

# The README's steps for a new language, run in a copy of the tree, leave no
# address in the new catalogue's header but this project's own (msginit
# alone puts in the user's or an outside translation team's).
tree=$work/tree
mkdir "$tree"
cp -r "$src/CMakeLists.txt" "$src/lib" "$src/src" "$src/scripts" "$src/po" "$tree/"
steps=$(sed -n '/^To add a language/,/^    cmake -S/p' "$src/README.md" | sed -n 's/^    //p' |
  grep -v -e '^#' -e '^cmake ')
if ! (cd "$tree" && bash -e -c "$steps") >"$work/steps.log" 2>&1; then
  fail "the README's steps for a new language fail:"$'\n'"$steps"$'\n'"$(cat "$work/steps.log")"
elif [[ ! -f $tree/po/nl.po ]]; then
  fail "the README's steps for a new language make no po/nl.po"
else
  header=$(sed -n '/^msgid ""$/,/^$/{p;/^$/q}' "$tree/po/nl.po")
  foreign=$(grep -oE '[[:alnum:]._%+-]+@[[:alnum:].-]+|[a-z]+://[^ >"]+' <<<"$header" |
    grep -v '^\([^@]*@\|https://\)melvane\.invalid\b' || true)
  [[ -z $foreign ]] || fail "the new catalogue's header names outside addresses: $foreign"
  grep -qx '"Language-Team: Dutch <https://melvane.invalid/translations/>\\n"' <<<"$header" ||
    fail "the new catalogue's header names no team of this project:"$'\n'"$header"
fi
finish
