// Remembering the working directory and coming back to it, also where the
// directory cannot be opened, and naming the working directory when its
// name is longer than the system's path limit.
#pragma once

#include <stddef.h>

#include "malloc_ptr.h"
#include "unique_fd.h"

// A remembered working directory: an open descriptor of it, or (when "."
// could not be opened) its absolute name. Both are released when the record
// ends.
struct saved_cwd {
  unique_fd desc;    // descriptor of the directory, none when not valid
  malloc_text name;  // absolute name, null when none
};

// Remembers the working directory in *cwd: a descriptor of "." (>= 3,
// close-on-exec), or failing that the name from current_dir_name. Returns 0,
// or -1 with errno set when neither could be had.
int remember_cwd(saved_cwd *cwd);

// Changes back to the remembered directory: through the descriptor when
// there is one, else by name with chdir_long. Returns 0, or -1 with errno set.
int return_to_cwd(saved_cwd const *cwd);

// Releases what *cwd holds (closes the descriptor, frees the name).
void forget_cwd(saved_cwd *cwd);

// The absolute name of the working directory, in buffer (of size bytes)
// when buffer is given, else in an allocated text (of size bytes; size 0:
// as large as needed) that the caller frees. Works when the name is longer
// than the path limit and when "." cannot be opened or read by building the
// name from its parents. Returns the name, or nullptr with errno set: ERANGE
// when the buffer is too small, EINVAL for a buffer with size 0, ENOENT when
// the directory was removed, ENOMEM, or the error of a parent that cannot be
// opened or read.
char *current_dir_name(char *buffer, size_t size);

// The fallback of current_dir_name, used when the system's own call fails:
// builds the name from the working directory upwards, finding each directory
// among the entries of its parent (and taking the parent's name from
// /proc/self/fd when that is available). Same buffer, size and results as
// current_dir_name.
char *dir_name_from_parents(char *buffer, size_t size);
