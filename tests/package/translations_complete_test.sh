# Every shipped catalogue translates every message of the template: none
# missing, untranslated or fuzzy, none left over, and each compiles cleanly.
# German and French are shipped.
source "$(dirname "$0")/common.sh"
pot=$bin/po/melvane.pot
[[ -f $pot ]] || fail "no template at $pot"
for lang in de fr; do
  [[ -f $src/po/$lang.po ]] || fail "po/$lang.po is not shipped"
done

for po in "$src"/po/*.po; do
  lang=$(basename "$po" .po)
  # msgcmp counts untranslated and fuzzy entries as missing, and warns about
  # entries that no message of the template uses.
  if ! report=$(LC_ALL=C msgcmp "$po" "$pot" 2>&1); then
    fail "po/$lang.po does not cover the template:"$'\n'"$report"
  elif [[ $report == *"is not used"* ]]; then
    fail "po/$lang.po has entries the template lacks:"$'\n'"$report"
  fi
  stats=$(LC_ALL=C msgfmt --statistics --output-file=/dev/null "$po" 2>&1)
  [[ $stats =~ fuzzy|untranslated ]] && fail "po/$lang.po: $stats"
  # The build treats every warning of msgfmt --check as an error.
  out=$(LC_ALL=C msgfmt --check --output-file=/dev/null "$po" 2>&1)
  [[ $? -eq 0 && -z $out ]] || fail "msgfmt --check po/$lang.po: $out"
  [[ -f $bin/po/$lang/LC_MESSAGES/melvane.mo ]] || fail "po/$lang.po is not compiled in the build tree"
done
finish
