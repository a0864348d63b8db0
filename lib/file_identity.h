// Whether two status records describe the same file.
#pragma once

#include <sys/stat.h>

// The same device and inode.
inline bool same_inode(const struct stat &a, const struct stat &b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}
