// Backup methods, the backup suffix, backup names and the rename that moves
// a file aside without clobbering a backup made meanwhile.
#pragma once

#include <sys/stat.h>

// The backup method. numbered_backups is the largest value.
enum backup_type {
  no_backups = 0,
  simple_backups = 1,             // NAME followed by backup_suffix
  numbered_existing_backups = 2,  // numbered if numbered backups exist, else simple
  numbered_backups = 3,           // NAME.~N~
};

// The suffix of simple backups; null until choose_backup_suffix sets it
// (install does so once, after option parsing). Points at the caller's text
// or at a built-in "~"; never freed.
extern const char *backup_suffix;

// The method named by control (the --backup argument; null or empty: none
// given), else by the environment variable VERSION_CONTROL, else
// numbered_existing_backups. Abbreviations are accepted. A word that matches
// no keyword or is ambiguous is reported (naming the setting by context, or
// by "$VERSION_CONTROL" for the environment) and ends the program with
// status 1 through keyword_failure_exit.
backup_type select_backup_type(const char *context, const char *control);

// Sets backup_suffix from suffix (the -S argument; null: none given, then
// SIMPLE_BACKUP_SUFFIX is used). A text that is empty or not its own final
// component silently becomes "~". Prints nothing.
void choose_backup_suffix(const char *suffix);

// backup_suffix, chosen first by choose_backup_suffix(nullptr) when no
// suffix has been chosen yet.
const char *chosen_backup_suffix();

// Renames the file at name (relative to dir_fd, which may be AT_FDCWD) to a
// backup name chosen by method (not no_backups) and returns that name,
// malloc'ed, to be freed by the caller. The returned name keeps the directory
// part of name, so it is relative to dir_fd too. Returns null with errno set
// on failure: ENOMEM when memory ran out, otherwise the error of the rename.
// When the name had to be shortened to fit the file system and then names
// the file spare describes (same device and inode, links followed), nothing
// is renamed: the result is null with errno EEXIST and *spared set.
// Prints nothing.
char *make_backup(int dir_fd, const char *name, backup_type method,
                  const struct stat *spare = nullptr, bool *spared = nullptr);

// The same, but the file moved to the backup name of name is the one at
// moved relative to moved_dir (on the same file system; when moved_dir is
// dir_fd, moved is in the same directory as name), so that name itself
// never goes missing: a replacement that has already been exchanged into
// name's place sends the old file, now at moved, to its backup name.
char *make_backup_of(int dir_fd, const char *name, int moved_dir, const char *moved,
                     backup_type method, const struct stat *spare = nullptr,
                     bool *spared = nullptr);

// The system's rename with flags (0 or RENAME_NOREPLACE), emulated where the
// file system or kernel lacks it. Returns 0, or -1 with errno set (EEXIST
// when RENAME_NOREPLACE finds the target present). The emulated no-replace
// check and the rename are two steps and can race with other processes.
int rename_with_flags(int source_dir, const char *source, int target_dir, const char *target,
                      unsigned int flags);
