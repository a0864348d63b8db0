# The help texts of every shipped catalogue keep the English layout in a
# terminal: each option's description in the column the English uses (or two
# after a longer translated argument name), continuation lines indented as in
# English, no line wider than 79 columns, widths counted in display columns
# (a double-width character takes two).
source "$(dirname "$0")/common.sh"
command -v python3 >/dev/null || skip "python3 is not installed"
command -v msgfmt >/dev/null || skip "msgfmt is not installed"
checker=$src/tests/package/help_columns.py

catalogues=("$src"/po/*.po)
[[ -f ${catalogues[0]} ]] || fail "no catalogues in po/"
faults=$(python3 "$checker" catalogue "${catalogues[@]}") || fail "help layout:"$'\n'"$faults"

# The checker itself counts display columns, not characters: a help entry
# with a double-width argument name, each case "translation|fault or empty".
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
wide=$(printf '文%.0s' {1..40})
cases=(
  # aligned in a terminal (14 + 6 columns of the name, then two blanks)
  '  -o, --owner=所有者  设置所有者\n|'
  # aligned by characters only: 17 + 5 = 22 characters, 25 columns
  '  -o, --owner=所有者     设置所有者\n|the description of -o starts in column 25, not 22'
  # a continuation line indented as no English line is
  '  -o, --owner=所有者  设置\n                    所有者\n|a continuation line indented by 20'
  # 80 columns of 40 characters
  "  -o, --owner=所有者  设置\\n$wide\\n|a line 80 columns wide"
)
for case in "${cases[@]}"; do
  IFS='|' read -r translation want <<<"$case"
  cat >"$work/fixture.po" <<EOF
msgid ""
msgstr "Content-Type: text/plain; charset=UTF-8\n"

msgid "  -o, --owner=OWNER   set ownership\n                        (super-user only)\n"
msgstr "$translation"
EOF
  got=$(python3 "$checker" catalogue "$work/fixture.po")
  if [[ -z $want ]]; then
    [[ -z $got ]] || fail "\"$translation\": $got"
  else
    [[ $got == *"$want"* ]] || fail "\"$translation\": expected \"$want\", got \"$got\""
  fi
done
finish
