// Changing into a directory whose name is longer than the path limit.
#pragma once

#include <stddef.h>

// The longest name, with its null byte, that the system takes whole; longer
// names are walked in pieces (chdir_long) or built up (current_dir_name).
inline constexpr size_t path_limit = 4096;

// Changes the working directory to dir. A name of path_limit bytes or more
// that the system refuses with ENAMETOOLONG is entered piece by piece, each
// piece shorter than path_limit and opened relative to the previous one.
// Returns 0, or -1 with errno set (ENAMETOOLONG when a single component is
// path_limit bytes or longer; otherwise the error of the first failing step).
int chdir_long(char const *dir);
