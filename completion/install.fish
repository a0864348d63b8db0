# Fish completion for the melvane install program, installed as
# melvane-install.fish in a vendor completions directory, where fish loads it
# when melvane-install is first completed. Fish completes operands as file
# names itself, quoting them and expanding "~" and "$VAR" prefixes.

# True in the directory form: -d or --directory before the word being typed,
# options not yet ended by "--".
function __melvane_install_directory_form
    for word in (commandline -opc)[2..-1]
        switch $word
            case --
                return 1
            case --directory
                return 0
            case '--*'
            case '-*'
                # A group of short options, up to one that takes an argument.
                set -l letters (string replace -r '[gmotS].*' '' -- (string sub -s 2 -- $word))
                string match -q '*d*' -- $letters; and return 0
        end
    end
    return 1
end

set -l c complete -c melvane-install
$c -f -n __melvane_install_directory_form -a '(__fish_complete_directories (commandline -ct))'
$c -l atomic -d 'Build each file under a temporary name, then rename it over the destination'
$c -l backup -f -a 'none off simple never existing nil numbered t' -d 'Make a backup of each existing destination file'
$c -s b -d 'Like --backup but does not accept an argument'
$c -s c -d Ignored
$c -s C -l compare -d 'Leave a destination alone whose content, owner and mode already match'
$c -s d -l directory -d 'Treat all arguments as directory names; create them'
$c -s D -d 'Create all leading components of DEST except the last'
$c -l debug -d 'Explain how a file is copied; implies -v'
$c -s g -l group -x -a '(__fish_complete_groups)' -d 'Set group ownership'
$c -l manifest -r -F -d 'Append a line for every file installed, directory made and backup made'
$c -s m -l mode -x -d 'Set permission mode (as in chmod)'
$c -s o -l owner -x -a '(__fish_complete_users)' -d 'Set ownership (super-user only)'
$c -s p -l preserve-timestamps -d 'Apply access and modification times of SOURCE files'
$c -s s -l strip -d 'Strip symbol tables'
$c -l strip-program -x -a '(__fish_complete_command)' -d 'Program used to strip binaries'
$c -s S -l suffix -x -d 'Override the usual backup suffix'
$c -s t -l target-directory -x -a '(__fish_complete_directories (commandline -ct))' -d 'Copy all SOURCE arguments into DIRECTORY'
$c -s T -l no-target-directory -d 'Treat DEST as a normal file'
$c -s v -l verbose -d 'Print the name of each created file or directory'
$c -l preserve-context -d 'Preserve SELinux security context'
$c -s Z -d 'Set SELinux security context to default type'
$c -l context -f -d 'Like -Z, or set the security context to CTX'
$c -l help -d 'Display help and exit'
$c -l version -d 'Output version information and exit'
