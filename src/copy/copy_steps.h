// The steps of one copy, shared by the files of the copy engine: the state
// of a copy and the checks, backups, creation and commit that act on it.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <string>

#include "copy_file.h"
#include "file_identity.h"
#include "malloc_ptr.h"
#include "new_file.h"

// One copy: the names and what the checks found out.
struct copy_state {
  const char *source;
  const char *dst_name;  // full destination name, for messages
  int dst_dir;
  const char *dst_relative;  // relative to dst_dir; "." stands for an empty one
  const copy_options *options;
  struct stat src_attributes;
  struct stat dst_attributes;
  bool dst_existed = false;
  // The destination has not been looked up yet: it is expected to be
  // absent, and is looked up only when the new file cannot be created.
  bool dst_unexamined = false;
  new_file *file;  // the new file, handed to the caller; it keeps the backup's name
};

// The backup's name relative to the destination directory, or null.
inline const char *backup_relative_name(const copy_state &c) {
  const new_file *f = c.file;
  return f->backup_name.empty() ? nullptr : f->backup_name.c_str() + f->backup_relative;
}

// The backup's name as shown in messages, or null.
inline const char *backup_shown_name(const copy_state &c) {
  return c.file->backup_name.empty() ? nullptr : c.file->backup_name.c_str();
}

// The state of one copy of the request, building file (copy_file.cc).
copy_state start_copy_state(const copy_request &request, new_file *file);

// Looks up the existing destination, refuses what would destroy data and
// clears it by a backup or removal (copy_file.cc). Prints its own
// diagnostics.
bool settle_destination(copy_state &c);

// The checks before the copy (copy_checks.cc).

// The attributes of name relative to dir_fd, following a final symbolic link
// when follow is true. A character device with the major number of the device
// behind standard input (when that has minor number 0, as /dev/fd/N devices
// do) is examined through the open descriptor numbered by its minor number.
// Returns 0, or -1 with errno set.
enum class link_follow : bool { no, yes };
int examine_file(int dir_fd, const char *name, struct stat *attributes, link_follow follow);

// Whether copying over the existing destination would destroy the source
// because both names lead to the same file.
bool same_file_refused(const copy_state &c);

// A new malloc'ed text: the first position bytes of name followed by suffix.
// The caller frees it. Exhausted memory ends the program.
char *append_suffix_at(const char *name, size_t position, const char *suffix);

// Whether a simple backup of the existing destination (its name followed by
// the backup suffix) would replace the source, which is then refused before
// anything is moved. The backup name is the source when the source's final
// component is that name and both lead to the same file; or, when the source
// is a symbolic link, when the backup name is the very file the link leads
// to: renaming the destination onto that name would destroy the source while
// its name still looks unrelated. Never with numbered_backups, whose rename
// replaces nothing, nor without backups.
bool backup_would_destroy_source(const copy_state &c);

// Backups around the copy (copy_backup.cc).

// Saves the existing destination by a backup or removes it, so that the new
// file can be created exclusively. Prints its own diagnostics.
bool clear_destination(copy_state &c);

// After a failed copy, moves the backup back to the destination name.
void restore_backup(const copy_state &c);

// Remembers the backup name that make_backup returned in the form of
// messages: the directory part of the full name, then the backup name
// relative to the destination directory.
void keep_backup_name(copy_state &c, malloc_text backup);

// Takes the set-user-ID and set-group-ID bits off the old destination
// (c.file->old_set_id) before install lets go of it: moves it to a backup,
// removes or replaces it. The file is opened without following a link and
// changed only when it is the one examined. give_back_old_set_id puts the
// bits back when the old file stays under its name after all;
// release_old_file forgets it.
void take_old_set_id(const copy_state &c);
void give_back_old_set_id(const copy_state &c);
void release_old_file(new_file *file);

// Prints the refusal of a backup that would destroy the source: found by
// backup_would_destroy_source, or a name that make_backup shortened onto the
// source and so spared.
void report_backup_over_source(const copy_state &c);

// Reports a backup that was not made: refused because its shortened name
// is the source itself, or failed with error_number.
void report_backup_failure(const copy_state &c, bool spared, int error_number);

// The new file (new_file.cc).

// Moves the file from stage expected to stage next; any other stage is a
// programming error and aborts. Ending a file's life (committed, abandoned)
// disarms what a signal would undo of it.
void enter_stage(new_file *file, new_file_stage expected, new_file_stage next);

// Arms what a signal undoes of the copy from now on, as c.file stands: the
// file (in place, or by its name out of reach), then the backup of the old
// destination. The one place that builds the handler's copy.
void arm_new_file(const copy_state &c);

// Creates the new file exclusively (under the destination's name, or out of
// reach as c.file asks), moves the data and applies times and the private
// permissions. Prints its own diagnostics and answers done or failed; or,
// printing nothing, unsettled when c.dst_unexamined is set and the copy
// cannot go on (or report) before the destination has been looked up.
enum class fill_result { done, failed, unsettled };
fill_result create_and_fill(copy_state &c);

// Prints "cannot create regular file %s" with error_number (ENOTDIR for
// EISDIR when the destination's name ends in "/"), or "not writing through
// dangling symlink %s" for EEXIST where the destination is a symbolic link.
void report_creation_failure(const copy_state &c, int error_number);

// Gives an unnamed new file (c.file) a name in the private directory of the
// destination's directory, where the commit renames it from. Answers
// named; failed with errno set; or refused after reporting a refused
// private directory.
enum class naming { named, failed, refused };
naming name_out_of_reach(const copy_state &c);

// Makes sure the private directory of the destination's directory can be
// had before anything of the old destination is let go, so that a refusal
// loses nothing. Prints its own diagnostic.
bool private_dir_ready(const copy_state &c);

// Links the unnamed file open as fd to name relative to dir, exclusively:
// through the descriptor, else through its alias in /proc/self/fd (which
// needs no privilege). Returns 0, or -1 with errno set (staged_commit.cc).
int link_descriptor(int fd, int dir, const char *name);

// Removes the new file at name relative to dir unless something else has
// taken its place.
void remove_new_file(int dir, const char *name, const struct stat *identity);

// The line -v prints for a copy (copy_file.cc).

// Prints the verbose line "SOURCE -> DEST" with " (backup: NAME)" when
// backup_name is not null, on standard output.
void announce_copy(const char *source, const char *dst_name, const char *backup_name);
