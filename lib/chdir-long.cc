// Entering a directory whose name the system refuses as too long: the name
// is walked in pieces shorter than the path limit, each opened relative to
// the directory opened before it.
#include "chdir-long.h"

#include <errno.h>
#include <fcntl.h>
#include <stddef.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "checks.h"
#include "fd_not_std.h"
#include "unique_fd.h"

namespace {

// Path-only opens need search permission alone, so a directory that may be
// entered but not read is entered like any other.
constexpr int dir_open_flags = O_PATH | O_DIRECTORY | O_CLOEXEC;

// Opens name relative to the directory reached so far (the working
// directory while *cursor holds none) and moves *cursor there.
int enter_piece(unique_fd *cursor, char const *name) {
  int fd = openat_not_std(cursor->valid() ? cursor->get() : AT_FDCWD, name, dir_open_flags);
  if (fd < 0) {
    return -1;
  }
  cursor->reset(fd);
  return 0;
}

char *skip_slashes(char *p) {
  while (*p == '/') {
    p++;
  }
  return p;
}

// Enters dir (len bytes, at least path_limit) piece by piece. Each piece is
// cut off in place with a null byte that is put back after the open.
int walk_long_name(char *dir, size_t len) {
  char *dir_end = dir + len;
  unique_fd cursor;  // the directory reached so far; closed on every failure

  size_t leading = strspn(dir, "/");
  if (leading == 2) {
    // "//host/..." names a host part that must be resolved as one step.
    char *slash = static_cast<char *>(memchr(dir + 3, '/', dir_end - (dir + 3)));
    if (!slash) {
      errno = ENAMETOOLONG;
      return -1;
    }
    *slash = '\0';
    int r = enter_piece(&cursor, dir);
    *slash = '/';
    if (r != 0) {
      return -1;
    }
    dir = skip_slashes(slash + 1);
  } else if (leading != 0) {
    if (enter_piece(&cursor, "/") != 0) {
      return -1;
    }
    dir += leading;
  }

  while (static_cast<size_t>(dir_end - dir) >= path_limit) {
    MELVANE_CHECK(*dir != '/', "each piece starts after the slashes that end the one before");
    char *slash = static_cast<char *>(memrchr(dir, '/', path_limit));
    if (!slash) {
      errno = ENAMETOOLONG;
      return -1;
    }
    MELVANE_CHECK(slash - dir < static_cast<ptrdiff_t>(path_limit),
                  "the slash was searched for within the path limit");
    *slash = '\0';
    int r = enter_piece(&cursor, dir);
    *slash = '/';
    if (r != 0) {
      return -1;
    }
    dir = skip_slashes(slash + 1);
    MELVANE_CHECK(dir <= dir_end, "the walk stays inside the name");
  }

  if (dir < dir_end && enter_piece(&cursor, dir) != 0) {
    return -1;
  }
  if (!cursor.valid()) {
    return 0;
  }
  if (fchdir(cursor.get()) != 0) {
    return -1;
  }
  int closed = cursor.close();
  MELVANE_CHECK(closed == 0, "a path-only descriptor closes without error");
  return 0;
}

}  // namespace

int chdir_long(char const *dir) {
  if (chdir(dir) == 0) {
    return 0;
  }
  if (errno != ENAMETOOLONG) {
    return -1;
  }
  size_t len = strlen(dir);
  MELVANE_CHECK(len != 0, "an empty name is refused without ENAMETOOLONG");
  // A shorter name is refused for a component longer than the system's
  // name limit; walking in pieces cannot help then.
  if (len < path_limit) {
    return -1;
  }
  std::string copy(dir, len);
  return walk_long_name(copy.data(), len);
}
