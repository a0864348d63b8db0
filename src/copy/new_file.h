// One new file's life, from its creation by a copy to its place under the
// destination's name: the record install and the copy engine share, and the
// transitions install calls between the copy and the commit
// (staged_commit.h). The rules the transitions keep are listed at the top of
// new_file.cc.
#pragma once

#include <sys/stat.h>

#include <string>

#include "partial_file.h"
#include "unique_fd.h"

enum class new_file_stage {
  planned,    // nothing made yet
  filling,    // created; data, times and the private mode going in
  complete,   // data complete; install's steps act on it through fd
  committed,  // under the destination's name, fd closed
  abandoned,  // removed again, fd closed
};

struct new_file {
  // Set by the caller before the copy.
  //
  // --atomic: the old destination stays where it is until the commit
  // replaces it in one rename, and -v and --debug speak at the commit.
  bool atomic = false;
  // Built where no other user can reach it (an unnamed file, or the private
  // directory) and put under the destination's name by the commit: for the
  // strip program, and for a new owner with set-id bits in the mode.
  bool out_of_reach = false;
  // A later step needs the file by a name (the strip program): it is never
  // built as an unnamed file.
  bool needs_name = false;

  // The state, changed only by the transitions.
  new_file_stage stage = new_file_stage::planned;
  // Open for writing from the creation to the commit.
  unique_fd fd;
  // The status right after the creation (device and inode identify the
  // file); valid when identified is set.
  struct stat identity {};
  bool identified = false;
  // Under the destination's name since its creation (the plain path).
  bool in_place = false;
  // Out of reach: the directory its name is in (the private directory, or
  // the destination's for an unnamed file) and that name; empty: unnamed.
  int dir = -1;
  std::string name;
  // --atomic: an old destination was found that the commit replaces.
  bool replaces = false;
  // The backup that holds the old destination, named as in messages; empty
  // when none was made or it was put back. Set by the copy, read by install.
  std::string backup_name;
  // What a signal undoes while the file is not in place: the handler's
  // copy of this record.
  partial_file_undo undo{};
};

// After the strip program: opens the file again by its name in file->dir
// without following a link or waiting, and takes it when it is a regular
// file that is the created one or, since the strip program may write a new
// file and rename it over its argument, a regular file of one link on the
// same device (only this user can put one there). Returns 0 with file->fd
// set; -1 with errno set when the name cannot be opened; -2 when it holds
// something else.
int open_new_file_again(new_file *file);

// Removes the file wherever it is and ends its life (abandoned): the name
// in the private directory, or the destination's name of a file in place
// (dst_relative relative to dst_dir), or nothing for an unnamed one.
// Returns 0, or -1 with errno set when a name could not be removed.
int abandon_new_file(new_file *file, int dst_dir, const char *dst_relative);
