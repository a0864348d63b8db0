// Remembering the working directory, and naming it when the system's own
// directory-name call gives up.
#include "cwd.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "chdir-long.h"
#include "fd_not_std.h"

namespace {

constexpr size_t path_limit = 4096;

bool falls_back(int error_number) {
  return error_number == ERANGE || error_number == ENAMETOOLONG || error_number == ENOENT;
}

// The name under construction, built from its end towards the start of the
// buffer: the text lives in data[start, capacity - 1) with the terminating
// null byte at data[capacity - 1].
struct name_builder {
  char *data = nullptr;
  size_t capacity = 0;
  size_t start = 0;
  bool allocated = false;  // data belongs to us
  bool growable = false;   // we may reallocate data
};

// Puts text (of length n) in front of the name. Fails with ERANGE when the
// caller's buffer is too small, ENOMEM when growing fails.
bool prepend(name_builder *b, char const *text, size_t n) {
  if (b->start < n) {
    if (!b->growable) {
      errno = ERANGE;
      return false;
    }
    size_t used = b->capacity - b->start;
    size_t wanted = used + n;
    if (wanted < used) {
      errno = ENOMEM;
      return false;
    }
    size_t capacity = b->capacity > SIZE_MAX / 2 ? SIZE_MAX : 2 * b->capacity;
    if (capacity < wanted)
      capacity = wanted;
    char *grown = static_cast<char *>(malloc(capacity));
    if (!grown) {
      errno = ENOMEM;
      return false;
    }
    memcpy(grown + capacity - used, b->data + b->start, used);
    free(b->data);
    b->data = grown;
    b->start = capacity - used;
    b->capacity = capacity;
  }
  b->start -= n;
  memcpy(b->data + b->start, text, n);
  return true;
}

bool same_file(struct stat const &a, struct stat const &b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Finds the entry of the directory stream that is the directory child.
// Returns its name, or nullptr with errno set (ENOENT when there is none).
char const *find_child_entry(DIR *parent, int parent_fd, struct stat const &child,
                             bool mount_point) {
  // On the first pass the entries' inode numbers are trusted where they can
  // be: below a mount point they show the covered directory, not the root
  // of the mounted file system.
  for (int pass = 0; pass < 2; pass++) {
    bool compare_all = pass == 1 || mount_point;
    if (pass == 1)
      rewinddir(parent);
    for (;;) {
      errno = 0;
      struct dirent *entry = readdir(parent);
      if (!entry) {
        if (errno != 0)
          return nullptr;
        break;
      }
      char const *name = entry->d_name;
      if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0')))
        continue;
      if (!compare_all && entry->d_ino != child.st_ino)
        continue;
      struct stat st;
      if (fstatat(parent_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        continue;
      if (S_ISDIR(st.st_mode) && same_file(st, child))
        return name;
    }
    if (mount_point)
      break;
  }
  errno = ENOENT;
  return nullptr;
}

// The absolute name that the link of fd in /proc/self/fd shows. Returns its
// length, 0 when it is too long to read (try again one level up), or -1
// when the shortcut does not work here at all.
ssize_t read_proc_link(int fd, char *text) {
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%u", static_cast<unsigned>(fd));
  ssize_t n = readlink(link, text, path_limit);
  if (n < 0)
    return errno == ENAMETOOLONG ? 0 : -1;
  if (static_cast<size_t>(n) >= path_limit)
    return 0;  // possibly cut short
  if (n == 0 || text[0] != '/')
    return -1;
  return n;
}

}  // namespace

char *dir_name_from_parents(char *buffer, size_t size) {
  name_builder b;
  if (buffer) {
    b.data = buffer;
    b.capacity = size;
  } else {
    b.capacity = size != 0 ? size : path_limit;
    b.data = static_cast<char *>(malloc(b.capacity));
    if (!b.data) {
      errno = ENOMEM;
      return nullptr;
    }
    b.allocated = true;
    b.growable = size == 0;
  }
  if (b.capacity == 0) {
    errno = ERANGE;
    return nullptr;
  }
  b.start = b.capacity - 1;
  b.data[b.start] = '\0';

  int failure = 0;
  DIR *stream = nullptr;  // the parent last opened; its descriptor is dir_fd
  int dir_fd = AT_FDCWD;
  bool shortcut = true;
  struct stat child, root;
  if (stat(".", &child) != 0 || stat("/", &root) != 0) {
    failure = errno;
  } else {
    char *link_text = nullptr;
    while (!same_file(child, root)) {
      int parent_fd;
      DIR *parent = open_dir_stream_at(dir_fd, "..", 0, &parent_fd);
      if (!parent) {
        failure = errno;
        break;
      }
      if (stream)
        closedir(stream);
      stream = parent;
      dir_fd = parent_fd;
      struct stat parent_st;
      if (fstat(parent_fd, &parent_st) != 0) {
        failure = errno;
        break;
      }
      char const *name =
          find_child_entry(parent, parent_fd, child, parent_st.st_dev != child.st_dev);
      if (!name) {
        failure = errno;
        break;
      }
      if (!prepend(&b, name, strlen(name)) || !prepend(&b, "/", 1)) {
        failure = errno;
        break;
      }
      child = parent_st;
      if (shortcut && !same_file(child, root)) {
        if (!link_text)
          link_text = static_cast<char *>(malloc(path_limit));
        ssize_t n = link_text ? read_proc_link(parent_fd, link_text) : -1;
        if (n > 0) {
          if (!prepend(&b, link_text, n))
            failure = errno;
          break;
        }
        if (n < 0)
          shortcut = false;
      }
    }
    free(link_text);
  }
  if (stream)
    closedir(stream);
  if (failure != 0) {
    if (b.allocated)
      free(b.data);
    errno = failure;
    return nullptr;
  }
  if (b.data[b.start] == '\0') {
    if (!prepend(&b, "/", 1)) {
      failure = errno;
      if (b.allocated)
        free(b.data);
      errno = failure;
      return nullptr;
    }
  }
  size_t used = b.capacity - b.start;
  memmove(b.data, b.data + b.start, used);
  if (b.growable) {
    char *shrunk = static_cast<char *>(realloc(b.data, used));
    if (shrunk)
      b.data = shrunk;
  }
  return b.data;
}

char *current_dir_name(char *buffer, size_t size) {
  char *name = getcwd(buffer, size);
  if (name)
    return name;
  int error_number = errno;
  if (size != 0) {
    if (error_number != ENAMETOOLONG && error_number != ENOENT)
      return nullptr;
  } else if (error_number == EINVAL) {
    if (buffer)
      return nullptr;
    char scratch[path_limit];
    if (getcwd(scratch, sizeof scratch)) {
      char *copy = strdup(scratch);
      if (!copy)
        errno = ENOMEM;
      return copy;
    }
    if (!falls_back(errno))
      return nullptr;
  } else {
    if (!falls_back(error_number))
      return nullptr;
    if (buffer) {
      errno = EINVAL;
      return nullptr;
    }
  }
  return dir_name_from_parents(buffer, size);
}

int remember_cwd(saved_cwd *cwd) {
  cwd->name = nullptr;
  cwd->desc = open_not_std(".", O_RDONLY | O_DIRECTORY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (cwd->desc >= 0)
    return 0;
  cwd->name = current_dir_name(nullptr, 0);
  return cwd->name ? 0 : -1;
}

int return_to_cwd(saved_cwd const *cwd) {
  if (cwd->desc >= 0)
    return fchdir(cwd->desc);
  return chdir_long(cwd->name);
}

void forget_cwd(saved_cwd *cwd) {
  if (cwd->desc >= 0) {
    int saved = errno;
    close(cwd->desc);
    errno = saved;
  }
  cwd->desc = -1;
  free(cwd->name);
  cwd->name = nullptr;
}
