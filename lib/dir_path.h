// Creating directory paths one component at a time, relative to the
// working directory that the saver moves down the path.
#pragma once

#include <stddef.h>
#include <sys/types.h>

#include "savewd.h"

// Makes one ancestor: full_name is the name cut after this component (for
// messages), component the name relative to the working directory.
// Returns 0, or -1 with errno set.
using make_ancestor_fn = int (*)(char const *full_name, char const *component, const void *context);

// Called after the last component of a path was created by this call.
// Both callbacks get the context their caller passed, unchanged.
using announce_fn = void (*)(char const *name, const void *context);

// Makes every missing ancestor of name with make_dir, entering each one
// through the saver wd ("." components are skipped, ".." entered but never
// made). name is cut temporarily and left cut after the failing component on
// failure. While wd cannot return to the start, only an absolute name is
// walked; a relative one fails at its first step with wd's error. Returns
// the offset of the last component inside name (>= 0) (the working directory
// is then its parent), -1 with errno set on failure, or -2 when wd made a
// child and this process, the parent, must stop.
ptrdiff_t create_ancestors(char *name, savewd *wd, make_ancestor_fn make_dir, const void *context);

// What the last directory of a path is given: the bits of mode within
// mode_bits (the other bits keep their values), and the owner and group
// (uid_t/gid_t -1: leave unchanged).
struct dir_owner_mode {
  mode_t mode;
  mode_t mode_bits;
  uid_t owner;
  gid_t group;
};

// Makes the whole directory path name (ancestors and its last component) and
// gives the last directory exactly what wanted asks for; an existing
// directory is adjusted like a new one. The last directory is adjusted only
// through a descriptor: one made by this call is opened without following a
// symbolic link (a link found in its place fails with the adjustment's
// message), an existing one following it. announce is called when the last
// component was created. Returns true on success (and in a parent whose
// child does the work), false after printing a diagnostic.
bool create_dir_path(char *name, savewd *wd, make_ancestor_fn make_dir, const void *context,
                     announce_fn announce, const dir_owner_mode &wanted);

// Gives the directory open as fd (which may be path-only) the owner and
// group of wanted, then its bits of mode within mode_bits, keeping the other
// bits. Only the descriptor is used: no name is looked up again. fd is
// always closed. Returns 0, or -1 with errno set (ENOTDIR when it is no
// directory, EBADF when fd is no descriptor).
int set_dir_owner_mode(int fd, const dir_owner_mode &wanted);
