// One new file's life, from its creation by a copy to its place under the
// destination's name: the record install and the copy engine share, and the
// transitions install calls between the copy and the commit
// (staged_commit.h). The rules the transitions keep are listed at the top of
// new_file.cc.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <string>

#include "private_dir.h"
#include "unique_fd.h"

// One copy asked of the engine: the names, the destination's directory and
// the settings, the same from the copy to the commit.
struct copy_request {
  const char *source;        // resolved against the working directory
  const char *dst_name;      // the full destination name, for messages
  int dst_dir;               // a directory descriptor, or AT_FDCWD
  const char *dst_relative;  // the destination relative to dst_dir
  const struct copy_options *options;
};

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
  // The destination's directory passes no access list on to new files
  // (directory_gives_no_acl): a file created right in it is not asked for
  // inherited entries.
  bool dir_gives_no_acl = false;

  // The state, changed only by the transitions, each of which checks the
  // stage it starts from.
  new_file_stage stage = new_file_stage::planned;
  // Open for writing from the creation to the commit.
  unique_fd fd;
  // The status right after the creation (device and inode identify the
  // file); valid when identified is set.
  struct stat identity {};
  bool identified = false;
  // Under the destination's name since its creation (the plain path).
  bool in_place = false;
  // Out of reach: the directory its name is in (a private directory, or the
  // destination's for an unnamed file) and that name; empty: unnamed.
  int dir = -1;
  std::string name;
  // Where the private directory is: elsewhere (under $TMPDIR or /tmp), the
  // file is copied into place before its owner and mode are given.
  private_dir_site site = private_dir_site::beside;
  // --atomic: an old destination was found that the commit replaces.
  bool replaces = false;
  // The backup of the old destination as shown in messages, and where its
  // name relative to the destination's directory starts; empty when none
  // was made or it was put back. Set by the copy, read by install.
  std::string backup_name;
  size_t backup_relative = 0;
  // The old destination when it is a regular file with set-id bits: its
  // identity and mode as found, and, once the bits are taken off before
  // install lets go of it, the descriptor that gives them back if that is
  // undone.
  bool old_set_id = false;
  struct stat old_identity {};
  unique_fd old_fd;
};

// After the strip program: opens the file again by its name in file->dir
// without following a link or waiting, and takes it when it is a regular
// file that is the created one or, since the strip program may write a new
// file and rename it over its argument, a regular file of one link on the
// same device (only this user can put one there). Answers taken with
// file->fd set; unopened with errno set when the name cannot be opened;
// foreign when it holds something else. Stage complete.
enum class reopening { taken, unopened, foreign };
reopening open_new_file_again(new_file *file);

// When the file was built in a private directory away from the destination
// (file->site elsewhere): copies it into a new file the destination's
// directory holds, unnamed where the file system offers that, else created
// exclusively under the destination's name, and removes the first. Prints
// its own diagnostics. Stage complete, and complete again after.
bool bring_beside_destination(const copy_request &request, new_file *file);

// Removes the file and ends its life (filling or complete to abandoned):
// whatever its private directory holds (what the strip program left
// included), or the destination's name of a file in place while that still
// names the created file, or nothing for an unnamed one. Returns 0, or -1
// with errno set when the file could not be removed.
int abandon_new_file(const copy_request &request, new_file *file);
