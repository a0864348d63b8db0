# Bash completion for the melvane install program, installed under the name
# of its command on the search path, melvane-install, so that bash-completion
# loads it on demand. It uses bash-completion's helpers when they are loaded
# and works without them. Candidates are always read one a line, never split
# at blanks or expanded, so that every file name without a newline comes
# through whole: blanks, quotes, "*" and "[", a leading "-" after "--", "~/"
# and "$VAR/" prefixes.

# The options of install --help; a long option that takes an argument ends
# in "=" (--backup and --context take one only after "=").
_melvane_install_long_options="--atomic --backup --backup= --compare --context --context=
  --debug --directory --group= --manifest= --mode= --no-target-directory --owner=
  --preserve-timestamps --preserve-context --strip --strip-program= --suffix=
  --target-directory= --verbose --help --version"
_melvane_install_short_options="-b -c -C -d -D -g -m -o -p -s -S -t -T -v -Z"

# _melvane_install_reply COMMAND...: COMPREPLY becomes the output lines of
# COMMAND, one candidate a line.
_melvane_install_reply() {
  mapfile -t COMPREPLY < <("$@")
}

# _melvane_install_path CANDIDATE: REPLY becomes the file name that a
# candidate of compgen -f names, its "~", "~user" or "$VAR" prefix expanded.
_melvane_install_path() {
  REPLY=$1
  if [[ $1 =~ ^~([A-Za-z0-9._-]*)(/.*)?$ ]]; then
    if [[ -z ${BASH_REMATCH[1]} ]]; then
      REPLY=$HOME${BASH_REMATCH[2]}
    else
      # A user name of those characters only: the tilde expansion is all that
      # eval does here.
      eval "REPLY=~${BASH_REMATCH[1]}"
      REPLY+=${BASH_REMATCH[2]}
    fi
  elif [[ $1 =~ ^\$(\{([A-Za-z_][A-Za-z0-9_]*)\}|([A-Za-z_][A-Za-z0-9_]*))(.*)$ ]]; then
    local name=${BASH_REMATCH[2]}${BASH_REMATCH[3]}
    REPLY=${!name-}${BASH_REMATCH[4]}
  fi
}

# _melvane_install_files -f|-d: COMPREPLY becomes the file names (with -d,
# the directory names) that complete the word being typed, $cur.
_melvane_install_files() {
  if declare -F _filedir >/dev/null; then
    # bash-completion's own file completion, on the word it set up.
    if [[ $1 == -d ]]; then _filedir -d; else _filedir; fi
    return
  fi
  compopt -o filenames 2>/dev/null
  # compgen -f undoes the quoting of the word itself and keeps a "~" or
  # "$VAR" prefix in its answers; compgen -d does not undo the quoting, so
  # directories are picked from the answers of compgen -f.
  _melvane_install_reply compgen -f -- "$cur"
  if [[ $1 == -d ]]; then
    local candidate directories=()
    for candidate in "${COMPREPLY[@]}"; do
      _melvane_install_path "$candidate"
      [[ -d $REPLY ]] && directories+=("$candidate")
    done
    COMPREPLY=("${directories[@]}")
  fi
}

# _melvane_install_short_group WORD: REPLY becomes the letters of the group
# of short options WORD up to the first that takes an argument, which ends
# the group, followed by "-" when that argument is attached: "-Dt" gives "Dt"
# (the argument is the next word), "-Dm0755" gives "Dm-".
_melvane_install_short_group() {
  local group=${1#-} letter
  REPLY=""
  while [[ -n $group ]]; do
    letter=${group:0:1}
    group=${group:1}
    REPLY+=$letter
    [[ $letter == [gmotS] ]] && break
  done
  [[ $REPLY == *[gmotS] && -n $group ]] && REPLY+=-
}

# _melvane_install_long_name WORD: REPLY becomes the long option that WORD
# names or abbreviates without ambiguity; fails if there is none.
_melvane_install_long_name() {
  local name matches=()
  for name in $_melvane_install_long_options; do
    name=${name%=}
    [[ $name == "$1" ]] && REPLY=$name && return 0
    [[ $name == "$1"* && " ${matches[*]} " != *" $name "* ]] && matches+=("$name")
  done
  ((${#matches[@]} == 1)) && REPLY=${matches[0]}
}

_melvane_install() {
  local cur prev words cword split=false
  if declare -F _init_completion >/dev/null; then
    # Splits "--opt=value" into prev and cur; returns non-zero when it has
    # completed the word itself (a redirection, a variable name).
    _init_completion -s || return
  else
    cur=${COMP_WORDS[COMP_CWORD]}
    prev=""
    ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}
    words=("${COMP_WORDS[@]}")
    cword=$COMP_CWORD
    # "=" is a word break: "--opt=value" arrives as "--opt" "=" "value".
    if [[ $cur == = && $prev == --* ]]; then
      cur=""
      split=true
    elif [[ $prev == = ]] && ((COMP_CWORD > 1)) && [[ ${COMP_WORDS[COMP_CWORD - 2]} == --* ]]; then
      prev=${COMP_WORDS[COMP_CWORD - 2]}
      split=true
    elif [[ $cur == --*=* ]]; then
      prev=${cur%%=*}
      cur=${cur#*=}
      split=true
    fi
  fi

  # Options and operands may be mixed; "--" ends the options. -d, alone or in
  # a group of short options, selects the directory form.
  local i after_options=false directory_form=false
  for ((i = 1; i < cword; i++)); do
    case ${words[i]} in
      --)
        after_options=true
        break
        ;;
      --directory) directory_form=true ;;
      -[!-]*)
        _melvane_install_short_group "${words[i]}"
        [[ ${REPLY%%[gmotS]*} == *d* ]] && directory_form=true
        ;;
    esac
  done

  if ! $after_options; then
    # The argument of an option: the next word, or what follows "=". A long
    # option may be abbreviated, a short one may end a group.
    local option=$prev
    case $option in
      --?*) _melvane_install_long_name "$option" && option=$REPLY ;;
      -[!-]*)
        _melvane_install_short_group "$option"
        [[ $REPLY == *[gmotS] ]] && option=-${REPLY: -1}
        ;;
    esac
    if $split || [[ $option == -[gmotS] || $option == --@(group|manifest|mode|owner|suffix|strip-program|target-directory) ]]; then
      case $option in
        --backup)
          _melvane_install_reply compgen -W "none off simple never existing nil numbered t" -- "$cur"
          return
          ;;
        -g | --group | -o | --owner)
          # Groups or users; bash-completion's helpers offer those the user
          # may choose.
          local helper=_allowed_users kind=-u
          [[ $option == -g || $option == --group ]] && helper=_allowed_groups kind=-g
          if declare -F "$helper" >/dev/null; then
            "$helper" "$cur"
          else
            _melvane_install_reply compgen "$kind" -- "$cur"
          fi
          return
          ;;
        -t | --target-directory)
          _melvane_install_files -d
          return
          ;;
        --manifest)
          _melvane_install_files -f
          return
          ;;
        --strip-program)
          compopt -o filenames 2>/dev/null
          _melvane_install_reply compgen -c -- "$cur"
          return
          ;;
        -m | --mode | -S | --suffix | --context | --*)
          COMPREPLY=()
          return
          ;;
      esac
    fi
    case $cur in
      --*)
        _melvane_install_reply compgen -W "$_melvane_install_long_options" -- "$cur"
        [[ ${#COMPREPLY[@]} -eq 1 && ${COMPREPLY[0]} == *= ]] && compopt -o nospace 2>/dev/null
        return
        ;;
      -*)
        _melvane_install_reply compgen -W "$_melvane_install_short_options $_melvane_install_long_options" -- "$cur"
        return
        ;;
    esac
  fi

  # An operand: directories in the directory form, any file otherwise.
  if $directory_form; then
    _melvane_install_files -d
  else
    _melvane_install_files -f
  fi
}

complete -F _melvane_install melvane-install
