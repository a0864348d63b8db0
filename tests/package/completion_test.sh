# Drives the completion of melvane-install in real shells, installed (into a
# staging directory) where each shell looks for it: bash, with and without
# bash-completion, and zsh by Tab on a pseudo-terminal; fish by its own
# completion command; and bash's completion function directly on the options.
source "$(dirname "$0")/common.sh"
for tool in python3 zsh fish; do
  command -v "$tool" >/dev/null || fail "$tool is missing (scripts/dev.sh installs it)"
done
[[ -r /usr/share/bash-completion/bash_completion ]] ||
  fail "bash-completion is missing (scripts/dev.sh installs it)"
((failures == 0)) || finish

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
stage=$work/stage
DESTDIR=$stage cmake --install "$bin" --prefix /usr >/dev/null || fail "the install step failed"
share=$stage/usr/share
for file in bash-completion/completions/melvane-install zsh/vendor-completions/_melvane-install \
  fish/vendor_completions.d/melvane-install.fish; do
  [[ -f $share/$file ]] || fail "no /usr/share/$file installed"
done

# Names that need quoting, a directory with a blank beside a file that shares
# its prefix, a name with a leading dash, a home with two names sharing a
# prefix, and a directory that holds only a file.
fx=$work/fx
mkdir -p "$fx/dir with space" "$fx/home/sub dir" "$fx/files only"
: >"$fx/files only/plain"
: >"$fx/with space"
: >"$fx/dir file"
: >"$fx/it's here"
: >"$fx/a*b"
: >"$fx/c[1]"
: >"$fx/-dash"
: >"$fx/home/.bashrc"
: >"$fx/home/.bash_profile"
cd "$fx" || exit 1
export HOME=$fx/home TERM=dumb PATH=$stage/usr/bin:$PATH
export XDG_DATA_DIRS=$share:/usr/share XDG_CONFIG_HOME=$work/config XDG_DATA_HOME=$work/data

# What is typed before Tab, and the last word of the line after it, as the
# shell reads it (variables are left as they are).
cases=(
  'melvane-install wi' 'with space'
  'melvane-install "wi' 'with space'
  "melvane-install -t 'dir wi" 'dir with space/'
  'melvane-install --target-directory=dir\ w' '--target-directory=dir with space/'
  'melvane-install -d dir\ ' 'dir with space/'
  'melvane-install it' "it's here"
  'melvane-install a' 'a*b'
  'melvane-install c\[' 'c[1]'
  'melvane-install -- -d' '-dash'
  'melvane-install ~/.bash_' '~/.bash_profile'
  'melvane-install -t ~/su' '~/sub dir/'
  'melvane-install $HOME/.bash' '$HOME/.bash'
  'melvane-install $HOME/.bashr' '$HOME/.bashrc'
  'melvane-install -t $HOME/su' '$HOME/sub dir/'
  'melvane-install -t files\ only/' 'files only/'
  'melvane-install -d files\ only/' 'files only/'
  'melvane-install --no-t' '--no-target-directory'
  'melvane-install --backup=nu' '--backup=numbered'
  'melvane-install --manifest=wi' '--manifest=with space'
)
# bash-completion offers any user and group to root only, and only one's own
# to others.
if ((EUID == 0)); then
  cases+=('melvane-install -o roo' 'root' 'melvane-install -Dg roo' 'root')
fi
for ((i = 0; i < ${#cases[@]}; i += 2)); do
  printf '%s\t%s\n' "${cases[i]}" "${cases[i + 1]}"
done >"$work/cases"

# Ctrl-X Ctrl-P shows the edit line to the driver and empties it.
cat >"$work/bashrc" <<'EOF'
PS1='$ '
unset HISTFILE
bind 'set enable-bracketed-paste off'
bind 'set bell-style none'
_show_line() { printf '@@LINE@@%s@@END@@\n' "$READLINE_LINE"; READLINE_LINE=; READLINE_POINT=0; }
bind -x '"\C-x\C-p": _show_line'
if [[ $WITH_BASH_COMPLETION == yes ]]; then
  # loads the installed file on demand, from XDG_DATA_DIRS
  source /usr/share/bash-completion/bash_completion
else
  source "$XDG_DATA_DIRS_FIRST/bash-completion/completions/melvane-install"
fi
EOF
mkdir "$work/zsh"
cat >"$work/zsh/.zshrc" <<'EOF'
PS1='$ '
unsetopt BEEP
fpath=("$XDG_DATA_DIRS_FIRST/zsh/vendor-completions" $fpath)
autoload -Uz compinit && compinit -u -D
show-line() { print -rn -- "@@LINE@@${BUFFER}@@END@@"$'\n'; BUFFER=; }
zle -N show-line
bindkey '^X^P' show-line
EOF
pty=$src/tests/package/completion_pty.py
for with in yes no; do
  out=$(WITH_BASH_COMPLETION=$with XDG_DATA_DIRS_FIRST=$share \
    python3 "$pty" "$work/cases" -- bash --noprofile --rcfile "$work/bashrc" -i) ||
    fail "bash (bash-completion: $with):"$'\n'"$out"
done
out=$(ZDOTDIR=$work/zsh XDG_DATA_DIRS_FIRST=$share python3 "$pty" "$work/cases" -- zsh -i) ||
  fail "zsh:"$'\n'"$out"
# zsh registers the file for melvane-install alone.
out=$(XDG_DATA_DIRS_FIRST=$share ZDOTDIR=$work/zsh zsh -fc '
  fpath=("$XDG_DATA_DIRS_FIRST/zsh/vendor-completions" $fpath)
  autoload -Uz compinit && compinit -u -D
  print -r -- "${_comps[melvane-install]-}/${_comps[install]-}"')
[[ $out == _melvane-install/* && $out != */_melvane-install ]] ||
  fail "zsh: the completion is registered as '$out' (melvane-install/install)"

# fish: the candidates it offers, one a line, sorted.
fish_case() {
  local line=$1 want got
  shift
  want=$(printf '%s\n' "$@" | LC_ALL=C sort)
  got=$(fish -c 'complete -C $argv[1]' "$line" | cut -f1 | LC_ALL=C sort)
  [[ $got == "$want" ]] || fail "fish: '$line' offers"$'\n'"$got"$'\n'"want"$'\n'"$want"
}
fish_case 'melvane-install wi' 'with space'
fish_case 'melvane-install "wi' 'with space'
fish_case "melvane-install -t 'dir wi" 'dir with space/'
fish_case 'melvane-install --target-directory=dir\ w' '--target-directory=dir with space/'
fish_case 'melvane-install it' "it's here"
fish_case 'melvane-install a' 'a*b'
fish_case 'melvane-install c\[' 'c[1]'
fish_case 'melvane-install -- -d' '-dash'
fish_case 'melvane-install -d ' 'dir with space/' 'files only/' 'home/'
fish_case 'melvane-install -t files\ only/' ''
fish_case 'melvane-install -t ~/su' '~/sub dir/'
fish_case 'melvane-install $HOME/.bash' '$HOME/.bashrc' '$HOME/.bash_profile'
fish_case 'melvane-install --back' '--backup' '--backup='
fish_case 'melvane-install --backup=n' '--backup=none' '--backup=never' '--backup=nil' '--backup=numbered'
fish_case 'melvane-install --manifest=wi' '--manifest=with space'
fish_case 'melvane-install -o roo' 'root'
fish_case 'melvane-install -Dg roo' 'root'
fish_case 'melvane-install -m ' ''
fish_case 'melvane-install --context=' ''
grep -vE '^\s*(#|$)' "$share/fish/vendor_completions.d/melvane-install.fish" |
  grep -E '^\$c |complete ' | grep -vE '^\$c |^set -l c complete -c melvane-install$' &&
  fail "fish: the completion completes another command than melvane-install"

# Every option of install --help is offered by each shell's completion.
mapfile -t options < <(LC_ALL=C "$bin/bin/install" --help | grep -E '^ {2,6}-' |
  sed -E 's/^ +//; s/  .*//' | grep -oE '(^|[ ,])--?[A-Za-z][A-Za-z-]*' | tr -d ' ,' | sort -u)
((${#options[@]} > 20)) || fail "install --help lists only ${#options[@]} options"
zsh_file=$share/zsh/vendor-completions/_melvane-install
fish_file=$share/fish/vendor_completions.d/melvane-install.fish
for option in "${options[@]}"; do
  name=${option#-}
  name=${name#-}
  if [[ $option == --* ]]; then
    grep -qE -- "(^|[^a-z-])$option([=+,'}]|\\[|$)" "$zsh_file" || fail "zsh does not offer $option"
    grep -qE -- "-l $name( |$)" "$fish_file" || fail "fish does not offer $option"
  else
    grep -qE -- "(^|[^a-zA-Z-])$option([+,'}]|\\[|$)" "$zsh_file" || fail "zsh does not offer $option"
    grep -qE -- "-s $name( |$)" "$fish_file" || fail "fish does not offer $option"
  fi
done

# bash's completion function on the options, with bash-completion's helpers
# loaded and without them. complete_line LINE: COMPREPLY for the end of LINE,
# whose "--opt=value" reaches the function as "--opt" "=" "value".
cat >"$work/function_cases.sh" <<'EOF'
complete_line() {
  local word
  COMP_LINE=$1
  COMP_POINT=${#COMP_LINE}
  COMP_WORDS=()
  read -ra split <<<"$1"
  for word in "${split[@]}"; do
    if [[ $word == --*=* ]]; then
      COMP_WORDS+=("${word%%=*}" "=")
      [[ -n ${word#*=} ]] && COMP_WORDS+=("${word#*=}")
    else
      COMP_WORDS+=("$word")
    fi
  done
  [[ $1 == *' ' ]] && COMP_WORDS+=("")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  _melvane_install 2>/dev/null
}
expect() {
  local line=$1 got
  shift
  complete_line "$line"
  got=$(printf '%s\n' "${COMPREPLY[@]}" | LC_ALL=C sort)
  [[ $got == "$(printf '%s\n' "$@" | LC_ALL=C sort)" ]] || echo "'$line' gives: ${COMPREPLY[*]@Q}; want: ${*@Q}"
}
expect 'melvane-install --back' --backup --backup=
expect 'melvane-install --backup=nu' numbered
expect 'melvane-install --backup=' none off simple never existing nil numbered t
expect 'melvane-install --ba=n' none never nil numbered
expect 'melvane-install --no-t' --no-target-directory
expect 'melvane-install -t di' 'dir1' 'dir with space'
expect 'melvane-install --target-directory=di' 'dir1' 'dir with space'
expect 'melvane-install --targ=di' 'dir1' 'dir with space'
expect 'melvane-install -Dt di' 'dir1' 'dir with space'
expect 'melvane-install -Dm0755 di' 'dir1' 'dir with space' 'difile'
expect 'melvane-install -vd di' 'dir1' 'dir with space'
expect 'melvane-install --directory di' 'dir1' 'dir with space'
expect 'melvane-install di' 'dir1' 'dir with space' 'difile'
expect 'melvane-install -- -d' '-dash'
expect 'melvane-install -- -d -' '-dash'
expect 'melvane-install --manifest=di' 'dir1' 'dir with space' 'difile'
expect 'melvane-install --mani=di' 'dir1' 'dir with space' 'difile'
expect 'melvane-install -d --manifest di' 'dir1' 'dir with space' 'difile'
expect 'melvane-install -m ' ''
expect 'melvane-install -S ' ''
expect 'melvane-install --context=' ''
if ((EUID == 0)); then
  expect 'melvane-install -o roo' root
  expect 'melvane-install -g roo' root
fi
complete_line 'melvane-install -'
for option in "$@"; do
  [[ " ${COMPREPLY[*]} " == *" $option "* || " ${COMPREPLY[*]} " == *" $option= "* ]] ||
    echo "'-' does not offer $option"
done
complete -p melvane-install | grep -q _melvane_install || echo "melvane-install is not registered"
complete -p install 2>/dev/null | grep -q _melvane_install && echo "the completion takes over the system's install"
EOF
mkdir "$work/fn"
cd "$work/fn" || exit 1
mkdir dir1 'dir with space'
: >difile
: >-dash
for with in yes no; do
  out=$(WITH_BASH_COMPLETION=$with bash -c '
    [[ $WITH_BASH_COMPLETION == yes ]] && source /usr/share/bash-completion/bash_completion
    source "$1"
    shift
    source "$@"' _ "$share/bash-completion/completions/melvane-install" \
    "$work/function_cases.sh" "${options[@]}" 2>&1)
  [[ -z $out ]] || fail "bash function (bash-completion: $with):"$'\n'"$out"
done
finish
