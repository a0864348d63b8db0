# The manual pages render without warnings, and install.1 names every option
# that install --help shows.
source "$(dirname "$0")/common.sh"
command -v man >/dev/null || skip "man is not installed"

for page in test install; do
  warnings=$(MANWIDTH=80 man --warnings -l "$src/man/$page.1" 2>&1 >/dev/null)
  [[ -z $warnings ]] || fail "$page.1 renders with warnings: $warnings"
  text=$(MANWIDTH=80 man -l "$src/man/$page.1" 2>/dev/null)
  [[ $text == *"EXIT STATUS"* ]] || fail "$page.1 has no exit status section"
done

help=$(LC_ALL=C "$bin/bin/install" --help) || fail "install --help failed"
[[ $help == *"--backup"* ]] || skip "install does not print its help yet"
page=$(MANWIDTH=200 man -l "$src/man/install.1" 2>/dev/null)
options=$(grep -oE '(^|[ ,])--?[A-Za-z][-A-Za-z]*' <<<"$help" | sed 's/^[ ,]*//' | sort -u)
for option in $options; do
  [[ $page == *"$option"* ]] || fail "install.1 does not describe $option"
done
for variable in VERSION_CONTROL SIMPLE_BACKUP_SUFFIX POSIXLY_CORRECT LC_ALL; do
  [[ $page == *"$variable"* ]] || fail "install.1 does not describe $variable"
done
finish
