# Bash completion for the melvane install program, installed under the name
# of its command on the search path, melvane-install, so that bash-completion
# loads it on demand.

_melvane_install() {
  local cur=${COMP_WORDS[COMP_CWORD]}
  local prev=""
  ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}
  local option="" value=""

  # "--opt=value" arrives as one word, or as "--opt" "=" "value" when "="
  # is a word break.
  if [[ $cur == --*=* ]]; then
    option=${cur%%=*}
    value=${cur#*=}
  elif [[ $cur == "=" && $prev == --* ]]; then
    option=$prev
  elif [[ $prev == "=" ]] && ((COMP_CWORD > 1)); then
    option=${COMP_WORDS[COMP_CWORD - 2]}
    value=$cur
  elif [[ $prev == -[gomtS] || $prev == --@(group|owner|mode|target-directory|suffix|strip-program) ]]; then
    option=$prev
    value=$cur
  fi

  case $option in
    --backup)
      COMPREPLY=($(compgen -W "none off simple never existing nil numbered t" -- "$value"))
      return
      ;;
    -g | --group)
      COMPREPLY=($(compgen -g -- "$value"))
      return
      ;;
    -o | --owner)
      COMPREPLY=($(compgen -u -- "$value"))
      return
      ;;
    -t | --target-directory)
      compopt -o filenames 2>/dev/null
      COMPREPLY=($(compgen -d -- "$value"))
      return
      ;;
    --strip-program)
      compopt -o filenames 2>/dev/null
      COMPREPLY=($(compgen -c -- "$value"))
      return
      ;;
    -m | --mode | -S | --suffix | --context)
      COMPREPLY=()
      return
      ;;
  esac

  local long="--atomic --backup --backup= --compare --context --context= --debug --directory
    --group= --mode= --no-target-directory --owner= --preserve-timestamps
    --preserve-context --strip --strip-program= --suffix= --target-directory=
    --verbose --help --version"
  local short="-b -c -C -d -D -g -m -o -p -s -S -t -T -v -Z"
  case $cur in
    --*)
      COMPREPLY=($(compgen -W "$long" -- "$cur"))
      [[ ${#COMPREPLY[@]} -eq 1 && ${COMPREPLY[0]} == *= ]] && compopt -o nospace 2>/dev/null
      return
      ;;
    -*)
      COMPREPLY=($(compgen -W "$short $long" -- "$cur"))
      return
      ;;
  esac

  # An operand: directories only in the directory form, files otherwise.
  local word directory_form=0 i
  for ((i = 1; i < COMP_CWORD; i++)); do
    word=${COMP_WORDS[i]}
    [[ $word == -- ]] && break
    if [[ $word == --directory || ($word == -[!-]* && $word == *d*) ]]; then
      directory_form=1
    fi
  done
  compopt -o filenames 2>/dev/null
  if ((directory_form)); then
    COMPREPLY=($(compgen -d -- "$cur"))
  else
    COMPREPLY=($(compgen -f -- "$cur"))
  fi
}

complete -F _melvane_install melvane-install
