// Changing into a directory whose name is longer than the path limit.
#pragma once

// Changes the working directory to dir. A name of 4096 bytes or more that
// the system refuses with ENAMETOOLONG is entered piece by piece, each
// piece shorter than 4096 bytes and opened relative to the previous one.
// Returns 0, or -1 with errno set (ENAMETOOLONG when a single component is
// 4096 bytes or longer; otherwise the error of the first failing step).
int chdir_long(char const *dir);
