#compdef melvane-install
# Zsh completion for the melvane install program, installed as
# _melvane-install in a directory of the function path (Debian's
# vendor-completions), where compinit finds it by the tag above. The
# completion system quotes every file name it offers and expands "~" and
# "$VAR" prefixes itself.

local -a backup_controls
backup_controls=(
  'none:never make backups (even if --backup is given)'
  'off:never make backups (even if --backup is given)'
  'simple:always make simple backups'
  'never:always make simple backups'
  'existing:numbered if numbered backups exist, simple otherwise'
  'nil:numbered if numbered backups exist, simple otherwise'
  'numbered:make numbered backups'
  't:make numbered backups'
)

local context state state_descr line
typeset -A opt_args

# -s: short options may be grouped; -S: "--" ends the options, so that a name
# with a leading "-" after it is an operand.
_arguments -s -S \
  '--atomic[build each file under a temporary name, then rename it over the destination]' \
  '--backup=-[make a backup of each existing destination file]::backup method:->backup' \
  '-b[like --backup but does not accept an argument]' \
  '-c[ignored]' \
  '(-C --compare)'{-C,--compare}'[leave a destination alone whose content, owner and mode already match]' \
  '(-d --directory)'{-d,--directory}'[treat all arguments as directory names; create them]' \
  '-D[create all leading components of DEST except the last]' \
  '--debug[explain how a file is copied; implies -v]' \
  '(-g --group)'{-g+,--group=}'[set group ownership]:group:_groups' \
  '--manifest=[append a line for every file installed, directory made and backup made]:manifest file:_files' \
  '(-m --mode)'{-m+,--mode=}'[set permission mode (as in chmod)]:mode: ' \
  '(-o --owner)'{-o+,--owner=}'[set ownership (super-user only)]:owner:_users' \
  '(-p --preserve-timestamps)'{-p,--preserve-timestamps}'[apply access and modification times of SOURCE files]' \
  '(-s --strip)'{-s,--strip}'[strip symbol tables]' \
  '--strip-program=[program used to strip binaries]:program:_command_names -e' \
  '(-S --suffix)'{-S+,--suffix=}'[override the usual backup suffix]:suffix: ' \
  '(-t --target-directory)'{-t+,--target-directory=}'[copy all SOURCE arguments into DIRECTORY]:directory:_path_files -/' \
  '(-T --no-target-directory)'{-T,--no-target-directory}'[treat DEST as a normal file]' \
  '(-v --verbose)'{-v,--verbose}'[print the name of each created file or directory]' \
  '--preserve-context[preserve SELinux security context]' \
  '-Z[set SELinux security context to default type]' \
  '--context=-[like -Z, or set the security context to CTX]::security context: ' \
  '(- *)--help[display help and exit]' \
  '(- *)--version[output version information and exit]' \
  '*:file:->operand' && return 0

case $state in
  backup)
    _describe -t backup-methods 'backup method' backup_controls
    ;;
  operand)
    # The directory form takes directories, every other form any file.
    # _path_files -/ offers directories only; _files -/ would fall back to
    # every file where no directory matches.
    if (( ${+opt_args[-d]} || ${+opt_args[--directory]} )); then
      _path_files -/
    else
      _files
    fi
    ;;
esac
