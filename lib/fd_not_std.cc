// Opening files so that descriptors 0-2 stay with the standard streams.
#include "fd_not_std.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include "unique_fd.h"

int move_fd_above_std(int fd) {
  if (fd < 0 || fd > STDERR_FILENO) {
    return fd;
  }
  // The duplicate keeps the close-on-exec flag the caller asked for, so
  // that it does not leak into a program started later.
  int fd_flags = fcntl(fd, F_GETFD);
  bool close_on_exec = fd_flags >= 0 && (fd_flags & FD_CLOEXEC) != 0;
  int moved = fcntl(fd, close_on_exec ? F_DUPFD_CLOEXEC : F_DUPFD, STDERR_FILENO + 1);
  close_keeping_errno(fd);
  return moved;
}

int openat_not_std(int dir, char const *name, int flags, mode_t mode) {
  bool creates = (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
  int fd = creates ? openat(dir, name, flags, mode) : openat(dir, name, flags);
  return move_fd_above_std(fd);
}

int open_not_std(char const *name, int flags, mode_t mode) {
  return openat_not_std(AT_FDCWD, name, flags, mode);
}

int open_dir_at_not_std(int dir, char const *name, int extra_flags) {
  return openat_not_std(dir, name,
                        O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | extra_flags);
}

DIR *open_dir_stream_at(int dir, char const *name, int extra_flags, int *descriptor) {
  unique_fd fd(open_dir_at_not_std(dir, name, extra_flags));
  if (!fd.valid()) {
    return nullptr;
  }
  DIR *stream = fdopendir(fd.get());
  if (!stream) {
    return nullptr;
  }
  // The stream owns the descriptor from here on.
  *descriptor = fd.release();
  return stream;
}
