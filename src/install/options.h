// The command line of install: the option table, the program-wide
// installation settings, the checks made after parsing and the operating
// form that results.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include "strip_program.h"

struct copy_options;
struct manifest;

// The settings every operand is installed with. main owns the record of the
// run; parse_install_options and settle_install_form fill it, and everything
// after them only reads it.
struct install_settings {
  mode_t file_mode = 0755;                    // final mode of installed files (12 bits)
  mode_t new_dir_mode = 0755;                 // mode of the last directory of each -d operand
  mode_t new_dir_mode_mask = 07777;           // bits of new_dir_mode enforced on that directory
  uid_t target_uid = static_cast<uid_t>(-1);  // -o; all ones: leave the owner unchanged
  gid_t target_gid = static_cast<gid_t>(-1);  // -g; all ones: leave the group unchanged
  bool do_strip = false;                      // -s
  const char *strip_command = "strip";        // --strip-program, looked up through PATH
  bool compare_first = false;                 // -C: leave up-to-date destinations alone
  bool directory_form = false;                // -d
  bool atomic_replace = false;                // --atomic: build under a temporary name, rename over
  manifest *record = nullptr;                 // --manifest: what the run made; null without it
  // With -s: strip_command as found from the starting directory.
  strip_program strip;
};

// True when mode has set-user-id, set-group-id or the sticky bit: a file to
// be installed with such a mode is never taken as up to date.
inline bool has_special_bits(mode_t mode) {
  return (mode & (S_ISUID | S_ISGID | S_ISVTX)) != 0;
}

// What option parsing leaves for the checks that follow it.
struct parsed_options {
  bool backups_requested = false;           // -b, --backup or -S
  const char *backup_control = nullptr;     // the --backup argument
  const char *backup_suffix_arg = nullptr;  // the -S argument
  const char *mode_spec = nullptr;          // the -m argument
  const char *owner_name = nullptr;         // the -o argument
  const char *group_name = nullptr;         // the -g argument
  const char *target_directory = nullptr;   // the -t argument
  const char *manifest_name = nullptr;      // the --manifest argument
  bool no_target_dir = false;               // -T
  bool make_leading = false;                // -D
  bool strip_program_given = false;         // --strip-program
  int first_operand = 0;                    // index in argv of the first operand
};

// Sets copy to the values install copies with: cleared by set_copy_defaults,
// then the command-line fields set to their defaults and the fixed ones to
// install_fixed_settings.
void init_install_copy_options(copy_options *copy);

// Applies the option table to argv in command-line order (the platform's
// long-option parser: abbreviations, grouped short options, options mixed
// with operands unless POSIXLY_CORRECT is set, "--"). Fills settings, the
// command-line fields of copy and the returned record. --help and
// --version print their text and exit 0; misuse ends the program with
// status 1 after the parser's message and the hint to try --help; a second
// -t ends it with "multiple target directories specified".
parsed_options parse_install_options(int argc, char **argv, install_settings *settings,
                                     copy_options *copy);

// The operating form, settled by settle_install_form.
enum install_form {
  form_single = 1,      // SOURCE DEST
  form_into_dir = 2,    // SOURCE... DIRECTORY
  form_target_dir = 3,  // -t DIRECTORY SOURCE...
  form_directories = 4  // -d DIRECTORY...
};

// The work left after the checks: which form and which operands.
struct install_plan {
  install_form form = form_single;
  char **operands = nullptr;              // SOURCEs (forms 1-3, DEST last in form 1) or DIRECTORYs
  int operand_count = 0;                  // without the target directory of form 2
  const char *target_dir_name = nullptr;  // forms 2 and 3
  // The target directory (forms 2 and 3): an open path-only descriptor,
  // AT_FDCWD, or -1 when -D found it missing and it is yet to be made.
  int target_dir_fd = -1;
  bool make_leading = false;  // -D
};

// Runs the checks and preparations after parsing in their fixed order:
// option conflicts of -d, backup method and suffix, operand count, form and
// target, mode, the combinations of --strip-program and -C, owner and group;
// with -s, last, the strip program as named from the starting directory.
// The modes and ids go into settings. Every fatal error and misuse ends the
// program with status 1 here; warnings are printed and the run goes on.
install_plan settle_install_form(int argc, char **argv, const parsed_options &parsed,
                                 install_settings *settings, copy_options *copy);

// Opens name as a target directory: AT_FDCWD without any system call when
// the spelling alone denotes the working directory ("." "./" "./." ".//./"),
// else a path-only descriptor (3 or above) following symbolic links. Returns
// -1 with errno set when it cannot be opened as a directory.
int open_target_dir(const char *name);

// True when name is spelled as the working directory: one or more "."
// components, each followed by one or more "/" except that the last may end
// the name.
bool names_working_directory(const char *name);

// The user id that name stands for: a user of that name, else an unsigned
// number (base 0, no suffix) of at most 4294967295. Returns false when it is
// neither.
bool resolve_owner(const char *name, uid_t *uid);
// The same for groups.
bool resolve_group(const char *name, gid_t *gid);

// The usage routine: with status 0 prints the help text on standard output,
// otherwise the hint to try --help on standard error; then exits with status.
[[noreturn]] void usage(int status);
