// Setting access and modification times with nanosecond precision.
#pragma once

#include <time.h>

// Sets the access (times[0]) and modification (times[1]) times of a file.
// With fd >= 0 the file is addressed through fd; only when the system lacks
// the descriptor call (ENOSYS) and name is not null is it addressed as name
// relative to dir_fd (which may be AT_FDCWD) with flags (0 or
// AT_SYMLINK_NOFOLLOW). With fd < 0 the name is used directly. UTIME_NOW and
// UTIME_OMIT pass through. Returns 0, or -1 with errno set: EBADF when there
// is neither a descriptor nor a name.
int set_times_at(int fd, int dir_fd, const char *name, const struct timespec times[2], int flags);
