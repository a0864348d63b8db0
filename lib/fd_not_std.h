// Opening files and directories so that the result never takes over
// descriptor 0, 1 or 2. A program started with a standard stream closed
// would otherwise write its later output into whatever file it opened next.
#pragma once

#include <dirent.h>
#include <sys/types.h>

// Opens name like open(2); the mode is passed only when flags ask to create.
// A descriptor 0-2 from the system is moved to the lowest free number >= 3
// (keeping its close-on-exec flag). Returns the descriptor, or -1 with
// errno set (the system's errno of the failing open or duplication).
int open_not_std(char const *name, int flags, mode_t mode = 0);

// The same relative to the directory descriptor dir (or AT_FDCWD).
int openat_not_std(int dir, char const *name, int flags, mode_t mode = 0);

// Opens name relative to dir (or AT_FDCWD) as a directory to read:
// read-only, non-blocking, no controlling terminal, close-on-exec, plus
// extra_flags. Returns the descriptor (never 0-2), or -1 with errno set.
int open_dir_at_not_std(int dir, char const *name, int extra_flags = 0);

// Moves a descriptor 0-2 to the lowest free number >= 3, with the same
// close-on-exec flag, and closes the original; other descriptors (and -1)
// are returned unchanged. Returns the descriptor to use, or -1 with errno
// set by the duplication (the original is closed in every case).
int move_fd_above_std(int fd);

// Opens name relative to dir like open_dir_at_not_std and makes a directory
// stream on it. On success stores the stream's descriptor in
// *descriptor (it belongs to the stream; closedir releases it) and returns
// the stream. Returns nullptr with errno set on failure; nothing stays open.
DIR *open_dir_stream_at(int dir, char const *name, int extra_flags, int *descriptor);
