# The built translations template holds every message the programs look up
# and is not stale.
source "$(dirname "$0")/common.sh"
pot=$bin/po/melvane.pot
[[ -f $pot ]] || fail "no template at $pot"

# A fresh extraction with the build's options must equal the built template,
# apart from its creation date.
without_date() {
  grep -v '^"POT-Creation-Date:' "$1"
}
fresh=$(mktemp)
trap 'rm -f "$fresh"' EXIT
read -ra options <<<"${MELVANE_XGETTEXT_OPTIONS:?}"
xgettext "${options[@]}" --directory="$src" --files-from="$bin/po/POTFILES" --output="$fresh" ||
  fail "xgettext failed"
[[ "$(without_date "$pot")" == "$(without_date "$fresh")" ]] ||
  fail "the template is stale: rebuild the melvane_pot target"

# Every source file that looks a message up is part of the extraction.
while IFS= read -r file; do
  grep -qxF "$file" "$bin/po/POTFILES" || fail "$file looks up messages but is not extracted"
done < <(cd "$src" && grep -rlE '\b(_|N_|gettext)\(' lib src | sort)

for message in "memory exhausted" "write error" "missing argument after %s" \
  "extra argument %s" "invalid mode %s" "missing file operand" "backup type" \
  "Try '%s --help' for more information.\n" "cannot stat %s" "creating directory %s"; do
  grep -qF "msgid \"$message\"" "$pot" || fail "the template lacks \"$message\""
done

# The author name is a build setting, yet install --version looks it up too.
author=$(LC_ALL=C "$bin/bin/install" --version | sed -n 's/^Written by \(.*\)\.$/\1/p')
[[ -n $author ]] || fail "install --version names no author"
grep -qF "msgid \"$author\"" "$pot" || fail "the template lacks the author name \"$author\""
finish
