// The help text of install and the hint printed after misuse.
#include <stdio.h>
#include <stdlib.h>

#include "diagnostics.h"
#include "help_version.h"
#include "options.h"

void usage(int status) {
  if (status != EXIT_SUCCESS) {
    suggest_help();
    exit(status);
  }
  // TRANSLATORS: each %s is the command as invoked. The help text that follows
  // prints in pieces: in every option line keep the option names, and start
  // the descriptions in the column the English text uses (counted in
  // characters), continuation lines in theirs.
  printf(_("Usage: %s [OPTION]... [-T] SOURCE DEST\n"
           "  or:  %s [OPTION]... SOURCE... DIRECTORY\n"
           "  or:  %s [OPTION]... -t DIRECTORY SOURCE...\n"
           "  or:  %s [OPTION]... -d DIRECTORY...\n"),
         invocation_name, invocation_name, invocation_name, invocation_name);
  fputs(_("\n"
          "This install program copies files (often just compiled) into destination\n"
          "locations you choose.  If you want to download and install a ready-to-use\n"
          "package on a Oskel/Linux system, you should instead be using a package manager\n"
          "like yum(1) or apt-get(1).\n"
          "\n"
          "In the first three forms, copy SOURCE to DEST or multiple SOURCE(s) to\n"
          "the existing DIRECTORY, while setting permission modes and owner/group.\n"
          "In the 4th form, create all components of the given DIRECTORY(ies).\n"),
        stdout);
  fputs(_("\n"
          "Mandatory arguments to long options are mandatory for short options too.\n"),
        stdout);
  // TRANSLATORS: option lines: keep the option names, and the columns of the
  // descriptions and their continuation lines (counted in characters).
  fputs(_("      --atomic        build each file completely where no other user can\n"
          "                        reach it (unnamed, or in a private directory), then\n"
          "                        rename it over the destination in one step\n"),
        stdout);
  // TRANSLATORS: option lines: keep the option names, and the columns of the
  // descriptions and their continuation lines (counted in characters).
  fputs(_("      --backup[=CONTROL]  make a backup of each existing destination file\n"
          "  -b                  like --backup but does not accept an argument\n"
          "  -c                  (ignored)\n"
          "  -C, --compare       compare content of source and destination files, and\n"
          "                        if no change to content, ownership, and permissions,\n"
          "                        do not modify the destination at all\n"
          "  -d, --directory     treat all arguments as directory names; create all\n"
          "                        components of the specified directories\n"),
        stdout);
  // TRANSLATORS: option lines: keep the option names, and the columns of the
  // descriptions and their continuation lines (counted in characters).
  fputs(_("  -D                  create all leading components of DEST except the last,\n"
          "                        or all components of --target-directory,\n"
          "                        then copy SOURCE to DEST\n"),
        stdout);
  // TRANSLATORS: option lines: keep the option names, and the columns of the
  // descriptions and their continuation lines (counted in characters).
  fputs(_("      --debug         explain how a file is copied.  Implies -v\n"), stdout);
  // TRANSLATORS: option lines: keep the option names, and the columns of the
  // descriptions and their continuation lines (counted in characters).
  fputs(_("  -g, --group=GROUP   set group ownership, instead of process' current group\n"
          "  -m, --mode=MODE     set permission mode (as in chmod), instead of rwxr-xr-x\n"
          "  -o, --owner=OWNER   set ownership (super-user only)\n"),
        stdout);
  // TRANSLATORS: option lines: keep the option names, and the columns of the
  // descriptions and their continuation lines (counted in characters).
  fputs(_("      --manifest=FILE  append to FILE a line for every file installed,\n"
          "                        directory made and backup made\n"),
        stdout);
  // TRANSLATORS: option lines: keep the option names, and the columns of the
  // descriptions and their continuation lines (counted in characters).
  fputs(_("  -p, --preserve-timestamps   apply access/modification times of SOURCE files\n"
          "                        to corresponding destination files\n"
          "  -s, --strip         strip symbol tables\n"
          "      --strip-program=PROGRAM  program used to strip binaries\n"
          "  -S, --suffix=SUFFIX  override the usual backup suffix\n"
          "  -t, --target-directory=DIRECTORY  copy all SOURCE arguments into DIRECTORY\n"
          "  -T, --no-target-directory  treat DEST as a normal file\n"),
        stdout);
  // TRANSLATORS: option lines: keep the option names, and the columns of the
  // descriptions and their continuation lines (counted in characters).
  fputs(_("  -v, --verbose       print the name of each created file or directory\n"), stdout);
  // TRANSLATORS: option lines: keep the option names, and the columns of the
  // descriptions and their continuation lines (counted in characters).
  fputs(_("      --preserve-context  preserve SELinux security context\n"
          "  -Z                      set SELinux security context of destination\n"
          "                            file and each created directory to default type\n"
          "      --context[=CTX]     like -Z, or if CTX is specified then set the\n"
          "                            SELinux or SMACK security context to CTX\n"),
        stdout);
  fputs(_(HELP_OPTION_DESCRIPTION), stdout);
  fputs(_(VERSION_OPTION_DESCRIPTION), stdout);
  fputs(_("\n"
          "The backup suffix is '~', unless set with --suffix or SIMPLE_BACKUP_SUFFIX.\n"
          "The version control method may be selected via the --backup option or through\n"
          "the VERSION_CONTROL environment variable.  Here are the values:\n"
          "\n"),
        stdout);
  // TRANSLATORS: the keywords before each description are the values to type:
  // keep them as they are.
  fputs(_("  none, off       never make backups (even if --backup is given)\n"
          "  numbered, t     make numbered backups\n"
          "  existing, nil   numbered if numbered backups exist, simple otherwise\n"
          "  simple, never   always make simple backups\n"),
        stdout);
  print_help_tail("install");
  exit(EXIT_SUCCESS);
}
