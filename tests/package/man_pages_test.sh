# The manual pages render without warnings and are named after the commands
# on PATH; the built info manual opens at the node install --help points to;
# the page and the manual of install name every option that install --help
# shows, and the variables it reads.
source "$(dirname "$0")/common.sh"
command -v man >/dev/null || skip "man is not installed"
command -v info >/dev/null || skip "info is not installed"

for page in melvane-test melvane-install; do
  warnings=$(MANWIDTH=80 man --warnings -l "$src/man/$page.1" 2>&1 >/dev/null)
  [[ -z $warnings ]] || fail "$page.1 renders with warnings: $warnings"
  text=$(MANWIDTH=80 man -l "$src/man/$page.1" 2>/dev/null)
  [[ $text == *"EXIT STATUS"* ]] || fail "$page.1 has no exit status section"
  # The index line that apropos shows, and the name the synopsis calls.
  whatis=$(lexgrog "$src/man/$page.1" 2>/dev/null)
  [[ $whatis == *": \"$page - "* ]] || fail "$page.1 has the index line '$whatis'"
  synopsis=$(sed -n '/^SYNOPSIS/,/^DESCRIPTION/p' <<<"$text")
  [[ $synopsis == *"       $page "* ]] || fail "the synopsis of $page.1 does not call $page"
  # The compressed copy the build installs is this page.
  [[ "$(gzip -dc "$bin/man/$page.1.gz" 2>/dev/null)" == "$(cat "$src/man/$page.1")" ]] ||
    fail "the built $page.1.gz is not man/$page.1"
done

manual=$bin/doc/melvane.info
[[ -f $manual ]] || fail "the info manual was not built"
help=$(LC_ALL=C "$bin/bin/install" --help) || fail "install --help failed"
[[ $help == *"--backup"* ]] || fail "install --help does not describe --backup"
node=$(sed -n "s/^or available locally via: info '(melvane) \(.*\)'$/\1/p" <<<"$help")
[[ $node == "install invocation" ]] || fail "install --help points to the node '$node'"
# The info reader opens the node by name, with its subnodes, and the test node too.
info_install=$(info -f "$manual" -n "$node" --subnodes -o - 2>/dev/null)
[[ $(head -n 1 <<<"$info_install") == *"Node: $node,"* ]] || fail "info does not open '$node'"
info_test=$(info -f "$manual" -n "test invocation" --subnodes -o - 2>/dev/null)
[[ $(head -n 1 <<<"$info_test") == *"Node: test invocation,"* ]] ||
  fail "info does not open 'test invocation'"
index=$(info -f "$manual" -n "Option index" -o - 2>/dev/null)

page=$(MANWIDTH=200 man -l "$src/man/melvane-install.1" 2>/dev/null)
options=$(grep -oE '(^|[ ,])--?[A-Za-z][-A-Za-z]*' <<<"$help" | sed 's/^[ ,]*//' | sort -u)
[[ -n $options ]] || fail "no options found in install --help"
for option in $options; do
  [[ $page == *"$option"* ]] || fail "melvane-install.1 does not describe $option"
  [[ $info_install == *"$option"* ]] || fail "the info node '$node' does not describe $option"
  grep -qE "^\* $option( \(install\))?:" <<<"$index" || fail "the option index lacks $option"
done
for variable in VERSION_CONTROL SIMPLE_BACKUP_SUFFIX POSIXLY_CORRECT LC_ALL; do
  [[ $page == *"$variable"* ]] || fail "melvane-install.1 does not describe $variable"
  [[ $info_install == *"$variable"* ]] || fail "the info node '$node' does not describe $variable"
done
# Every operator of the test page is in the test node and the index.
operators=$(MANWIDTH=200 man -l "$src/man/melvane-test.1" 2>/dev/null |
  grep -oE '(^|[ ,|])-[A-Za-z]{1,2}\b' | sed 's/^[ ,|]*//' | sort -u)
[[ -n $operators ]] || fail "no operators found in melvane-test.1"
for operator in $operators; do
  [[ $info_test == *"$operator "* ]] || fail "the info node 'test invocation' lacks $operator"
  grep -qE "^\* $operator( \(test\))?:" <<<"$index" || fail "the option index lacks $operator"
done
finish
