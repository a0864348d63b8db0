// Setting access and modification times through a descriptor, or by name.
#include "timestamps.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

int set_times_at(int fd, int dir_fd, const char *name, const struct timespec times[2], int flags) {
  if (fd >= 0) {
    if (futimens(fd, times) == 0) {
      return 0;
    }
    if (errno == ENOSYS && name != nullptr) {
      return utimensat(dir_fd, name, times, flags);
    }
    return -1;
  }
  if (name == nullptr) {
    errno = EBADF;
    return -1;
  }
  return utimensat(dir_fd, name, times, flags);
}
