# Drives the bash completion of install as bash would.
source "$(dirname "$0")/common.sh"
# Load bash-completion's own functions first when they are there, as an
# interactive shell would, so that the file is shown to work beside them.
if [[ -r /usr/share/bash-completion/bash_completion ]]; then
  source /usr/share/bash-completion/bash_completion
fi
source "$src/completion/install.bash"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/dir1" "$work/dir2"
: >"$work/file1"

# complete WORD... : completes the last word, leaves the answers in COMPREPLY.
complete_words() {
  COMP_WORDS=(melvane-install "$@")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  _melvane_install 2>/dev/null
}
expect() {
  local what=$1
  shift
  local got="${COMPREPLY[*]}"
  [[ $got == "$*" ]] || fail "$what: got '$got', want '$*'"
}

complete_words --back
expect "long option" "--backup --backup="
complete_words --backup=nu
expect "backup keyword in one word" "numbered"
complete_words --backup = ne
expect "backup keyword after a word break" "never"
complete_words --backup =
expect "every backup keyword" "none off simple never existing nil numbered t"
complete_words -
[[ " ${COMPREPLY[*]} " == *" -D "* && " ${COMPREPLY[*]} " == *" --verbose "* ]] ||
  fail "short and long options: ${COMPREPLY[*]}"
complete_words --no-t
expect "abbreviated long option" "--no-target-directory"
complete_words -t "$work/di"
expect "directory after -t" "$work/dir1 $work/dir2"
complete_words --target-directory = "$work/di"
expect "directory after --target-directory=" "$work/dir1 $work/dir2"
complete_words "$work/f"
expect "file operand" "$work/file1"
complete_words -d "$work/"
expect "directory operand in the directory form" "$work/dir1 $work/dir2"
complete_words -m ""
expect "nothing after -m" ""
complete_words -o roo
expect "user after -o" "root"
complete_words -g roo
expect "group after -g" "root"
complete -p melvane-install | grep -q _melvane_install || fail "melvane-install is not registered"
complete -p install 2>/dev/null | grep -q _melvane_install && fail "the completion takes over the system's install"
finish
