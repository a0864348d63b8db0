// Remembering the working directory, and naming it when the system's own
// directory-name call gives up.
#include "cwd.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "chdir-long.h"
#include "dir_stream.h"
#include "fd_not_std.h"
#include "file_identity.h"
#include "malloc_ptr.h"
#include "proc_fd_path.h"
#include "unique_fd.h"

namespace {

bool falls_back(int error_number) {
  return error_number == ERANGE || error_number == ENAMETOOLONG || error_number == ENOENT;
}

// The name under construction, built from its end towards the start of the
// buffer: the text lives in data[start, capacity - 1) with the terminating
// null byte at data[capacity - 1]. data is the caller's buffer or the one
// that owned holds; an owned buffer goes to the caller through take() and is
// freed otherwise.
struct name_builder {
  malloc_text owned;
  char *data = nullptr;
  size_t capacity = 0;
  size_t start = 0;
  bool growable = false;  // data is owned and may be replaced by a larger one

  // Hands the buffer to the caller.
  char *take() {
    (void)owned.release();
    return data;
  }
};

// Sets up *b over the caller's buffer (of size bytes), or over an allocated
// one of size bytes (size 0: path_limit bytes that may grow), holding the
// empty name. Fails with ERANGE for a buffer of size 0, ENOMEM when the
// allocation fails.
bool start_name(name_builder *b, char *buffer, size_t size) {
  if (buffer) {
    if (size == 0) {
      errno = ERANGE;
      return false;
    }
    b->data = buffer;
    b->capacity = size;
  } else {
    b->capacity = size != 0 ? size : path_limit;
    b->owned.reset(static_cast<char *>(malloc(b->capacity)));
    if (!b->owned) {
      errno = ENOMEM;
      return false;
    }
    b->data = b->owned.get();
    b->growable = size == 0;
  }
  b->start = b->capacity - 1;
  b->data[b->start] = '\0';
  return true;
}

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
    if (capacity < wanted) {
      capacity = wanted;
    }
    malloc_text grown(static_cast<char *>(malloc(capacity)));
    if (!grown) {
      errno = ENOMEM;
      return false;
    }
    memcpy(grown.get() + capacity - used, b->data + b->start, used);
    b->owned = std::move(grown);
    b->data = b->owned.get();
    b->start = capacity - used;
    b->capacity = capacity;
  }
  b->start -= n;
  memcpy(b->data + b->start, text, n);
  return true;
}

// Moves the finished name to the start of the buffer, the empty name of the
// root becoming "/", and shrinks a buffer that grew to fit. Fails only when
// the "/" does not fit.
bool finish_name(name_builder *b) {
  if (b->data[b->start] == '\0' && !prepend(b, "/", 1)) {
    return false;
  }
  size_t used = b->capacity - b->start;
  memmove(b->data, b->data + b->start, used);
  if (b->growable && resize_block(b->owned, used)) {
    b->data = b->owned.get();
  }
  return true;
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
    if (pass == 1) {
      rewinddir(parent);
    }
    for (;;) {
      errno = 0;
      struct dirent *entry = readdir(parent);
      if (!entry) {
        if (errno != 0) {
          return nullptr;
        }
        break;
      }
      char const *name = entry->d_name;
      if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) {
        continue;
      }
      if (!compare_all && entry->d_ino != child.st_ino) {
        continue;
      }
      struct stat st;
      if (fstatat(parent_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        continue;
      }
      if (S_ISDIR(st.st_mode) && same_inode(st, child)) {
        return name;
      }
    }
    if (mount_point) {
      break;
    }
  }
  errno = ENOENT;
  return nullptr;
}

// One level of the walk up: the parent last opened (none before the first
// step, which starts from the working directory) and its status.
struct parent_dir {
  dir_stream stream;
  int fd = AT_FDCWD;  // the stream's descriptor, AT_FDCWD before the first step
  struct stat st;
};

// Opens the parent of the directory *parent holds and moves *parent there;
// the directory left behind is closed only once its parent is open.
bool open_parent(parent_dir *parent) {
  int fd;
  DIR *opened = open_dir_stream_at(parent->fd, "..", 0, &fd);
  if (!opened) {
    return false;
  }
  parent->stream.reset(opened);
  parent->fd = fd;
  return fstat(fd, &parent->st) == 0;
}

// Puts "/" and the name under which the parent lists the directory child in
// front of the name.
bool prepend_child_name(name_builder *b, parent_dir const &parent, struct stat const &child) {
  char const *name =
      find_child_entry(parent.stream.get(), parent.fd, child, parent.st.st_dev != child.st_dev);
  return name && prepend(b, name, strlen(name)) && prepend(b, "/", 1);
}

// The absolute name that the link of fd in /proc/self/fd shows, read into
// text (path_limit bytes). Returns its length, 0 when it is too long to read
// (try again one level up), or -1 when the shortcut does not work here at
// all.
ssize_t read_proc_link(int fd, char *text) {
  char link[proc_fd_path_size];
  ssize_t n = readlink(proc_fd_path(fd, link), text, path_limit);
  if (n < 0) {
    return errno == ENAMETOOLONG ? 0 : -1;
  }
  if (static_cast<size_t>(n) >= path_limit) {
    return 0;  // possibly cut short
  }
  if (n == 0 || text[0] != '/') {
    return -1;
  }
  return n;
}

// Puts the names of the working directory and its ancestors up to the root
// in front of the name, each found among the entries of its parent, until
// the link of a parent's descriptor in /proc/self/fd names the rest.
bool prepend_ancestors(name_builder *b) {
  struct stat child, root;
  if (stat(".", &child) != 0 || stat("/", &root) != 0) {
    return false;
  }
  parent_dir parent;
  bool shortcut = true;
  char link_text[path_limit];
  while (!same_inode(child, root)) {
    if (!open_parent(&parent) || !prepend_child_name(b, parent, child)) {
      return false;
    }
    child = parent.st;
    if (shortcut && !same_inode(child, root)) {
      ssize_t n = read_proc_link(parent.fd, link_text);
      if (n > 0) {
        return prepend(b, link_text, n);
      }
      if (n < 0) {
        shortcut = false;
      }
    }
  }
  return true;
}

}  // namespace

char *dir_name_from_parents(char *buffer, size_t size) {
  name_builder b;
  if (!start_name(&b, buffer, size) || !prepend_ancestors(&b) || !finish_name(&b)) {
    return nullptr;  // b releases an allocated buffer
  }
  return b.take();
}

char *current_dir_name(char *buffer, size_t size) {
  char *name = getcwd(buffer, size);
  if (name) {
    return name;
  }
  int error_number = errno;
  if (size != 0) {
    if (error_number != ENAMETOOLONG && error_number != ENOENT) {
      return nullptr;
    }
  } else if (error_number == EINVAL) {
    if (buffer) {
      return nullptr;
    }
    char scratch[path_limit];
    if (getcwd(scratch, sizeof scratch)) {
      char *copy = strdup(scratch);
      if (!copy) {
        errno = ENOMEM;
      }
      return copy;
    }
    if (!falls_back(errno)) {
      return nullptr;
    }
  } else {
    if (!falls_back(error_number)) {
      return nullptr;
    }
    if (buffer) {
      errno = EINVAL;
      return nullptr;
    }
  }
  return dir_name_from_parents(buffer, size);
}

int remember_cwd(saved_cwd *cwd) {
  cwd->name.reset();
  cwd->desc.reset(open_not_std(".", O_RDONLY | O_DIRECTORY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (cwd->desc.valid()) {
    return 0;
  }
  cwd->name.reset(current_dir_name(nullptr, 0));
  return cwd->name ? 0 : -1;
}

int return_to_cwd(saved_cwd const *cwd) {
  if (cwd->desc.valid()) {
    return fchdir(cwd->desc.get());
  }
  return chdir_long(cwd->name.get());
}

void forget_cwd(saved_cwd *cwd) {
  cwd->desc.reset();
  cwd->name.reset();
}
