# Every shipped catalogue (each po/LL.po) translates every message of the
# template: none missing, untranslated or fuzzy, none left over, and each
# compiles cleanly; its header names its language, the UTF-8 character set
# and the plural rule of that language.
source "$(dirname "$0")/common.sh"
pot=$bin/po/melvane.pot
[[ -f $pot ]] || fail "no template at $pot"
for lang in de fr es it pt_BR ru ja zh_CN; do
  [[ -f $src/po/$lang.po ]] || fail "po/$lang.po is not shipped"
done

# The plural rule of each language: the number of forms and the form for n.
declare -A plural_rule=(
  [de]='2;n != 1' [es]='2;n != 1' [it]='2;n != 1'
  [fr]='2;n > 1' [pt_BR]='2;n > 1'
  [ru]='3;n%10==1 && n%100!=11 ? 0 : n%10>=2 && n%10<=4 && (n%100<10 || n%100>=20) ? 1 : 2'
  [ja]='1;0' [zh_CN]='1;0'
)
# check_plural_forms LANG HEADER: the header's Plural-Forms gives the number
# of forms of LANG and the same form as its rule for every n up to 1000.
check_plural_forms() {
  local lang=$1 header=$2 count rule expression n
  local plural_forms='^Plural-Forms: *nplurals=([0-9]+); *plural=([^;]+);?$'
  if [[ -z ${plural_rule[$lang]-} ]]; then
    fail "po/$lang.po: no plural rule for $lang in this test"
    return
  fi
  IFS=';' read -r count rule <<<"${plural_rule[$lang]}"
  if ! [[ $(grep '^Plural-Forms:' <<<"$header") =~ $plural_forms ]]; then
    fail "po/$lang.po: no Plural-Forms header"
  elif ((BASH_REMATCH[1] != count)); then
    fail "po/$lang.po: nplurals=${BASH_REMATCH[1]}, $lang has $count forms"
  elif expression=${BASH_REMATCH[2]}; [[ $expression =~ [^n0-9\ ()%\<\>=!\&\|?:+-] ]]; then
    fail "po/$lang.po: the plural expression \"$expression\" is no C expression of n"
  else
    for ((n = 0; n <= 1000; n++)); do
      if (((expression) != (rule))); then
        fail "po/$lang.po: the plural form of $n is $((expression)), not $((rule))"
        break
      fi
    done
  fi
}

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

  # The header: the text of the first entry (its strings joined, a field
  # may span several), one field a line.
  header=$(awk '/^msgid ""$/ { seen = 1 } seen && /^$/ { exit } seen' "$po" |
    sed -n 's/^"\(.*\)"$/\1/p' | tr -d '\n')
  header=${header//\\n/$'\n'}
  grep -qxF "Language: $lang" <<<"$header" || fail "po/$lang.po: the header does not say \"Language: $lang\""
  grep -qxF 'Content-Type: text/plain; charset=UTF-8' <<<"$header" ||
    fail "po/$lang.po: the header does not give the character set UTF-8"
  check_plural_forms "$lang" "$header"
done
finish
