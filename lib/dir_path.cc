// Creating directory paths.
//
// Rules this file keeps:
// 1. Every step is one component relative to the working directory, so no
//    name given to the system grows with the depth of the path.
// 2. A directory this run has just made is entered through a descriptor
//    opened without following a final symbolic link, so a link put in its
//    place is never followed.
// 3. The last directory is adjusted only through a descriptor of it. One
//    made by this call is opened without following a final symbolic link,
//    so a link put in its place fails the operand; an existing one is
//    opened following links, as the operand may name a link to a
//    directory. No link is ever given an owner or a mode.
// 4. The owner is changed before the mode: a change of owner may clear
//    set-id bits that the mode then sets again.
#include "dir_path.h"

#include <errno.h>
#include <error.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "diagnostics.h"
#include "fd_not_std.h"
#include "proc_fd_path.h"
#include "quote.h"
#include "unique_fd.h"

namespace {

constexpr uid_t unchanged_uid = static_cast<uid_t>(-1);
constexpr gid_t unchanged_gid = static_cast<gid_t>(-1);

bool is_dot(char const *component, size_t length) {
  return length == 1 && component[0] == '.';
}

bool is_dot_dot(char const *component, size_t length) {
  return length == 2 && component[0] == '.' && component[1] == '.';
}

// Opens the last component of a path to adjust it, relative to the working
// directory (its parent): one made just now without following a final
// symbolic link, an existing one following it. A directory this user may
// not read is opened path-only. Returns the descriptor, or -1 with errno
// set (ENOTDIR for a link found in place of a made directory).
int open_leaf(char const *leaf, bool made) {
  int no_follow = made ? O_NOFOLLOW : 0;
  int fd = open_dir_at_not_std(AT_FDCWD, leaf, no_follow);
  if (fd < 0 && errno == EACCES) {
    fd = openat_not_std(AT_FDCWD, leaf, O_PATH | O_DIRECTORY | O_CLOEXEC | no_follow);
  }
  return fd;
}

// fchmod for a descriptor that may be path-only, which fchmod refuses: the
// mode then goes through the descriptor's own alias in /proc/self/fd, which
// leads to the very same directory. Returns 0, or -1 with errno set.
int change_mode_through(int fd, mode_t mode) {
  if (fchmod(fd, mode) == 0) {
    return 0;
  }
  if (errno != EBADF) {
    return -1;
  }
  char alias[proc_fd_path_size];
  if (chmod(proc_fd_path(fd, alias), mode) == 0) {
    return 0;
  }
  if (errno == ENOENT) {
    errno = EBADF;  // no /proc: the descriptor alone cannot change the mode
  }
  return -1;
}

}  // namespace

ptrdiff_t create_ancestors(char *name, savewd *wd, make_ancestor_fn make_dir, const void *context) {
  if (name[0] == '\0') {
    return 0;
  }
  char *component = name;
  bool made = false;
  // The steps of an absolute name never depend on the starting directory.
  int walk_option = name[0] == '/' ? wd_absolute_walk : 0;
  for (char *p = name + 1; *p; p++) {
    if (*p != '/' || p[-1] == '/') {
      continue;
    }
    // A component ends at p; it is an ancestor only when another follows.
    char *next = p + strspn(p, "/");
    if (*next == '\0') {
      break;
    }
    size_t length = p - component;
    if (is_dot(component, length)) {
      component = next;
      p = next;
      continue;
    }
    *p = '\0';
    bool make_failed = false;
    int make_errno = 0;
    if (is_dot_dot(component, length)) {
      made = false;
    } else if (make_dir(name, component, context) == 0) {
      made = true;
    } else {
      make_failed = true;
      make_errno = errno;
    }
    // A directory made just now is entered without following a link that
    // may have been put in its place.
    int open_result[2] = {-1, 0};
    int options = (made ? wd_no_follow : 0) | walk_option;
    int r = savewd_chdir(wd, component, options, made ? open_result : nullptr);
    close_keeping_errno(open_result[0]);
    if (r == -1) {
      if (make_failed && errno == ENOENT) {
        errno = make_errno;
      }
      return -1;
    }
    *p = '/';
    if (r == -2) {
      return -2;
    }
    component = next;
    p = next;
  }
  return component - name;
}

int set_dir_owner_mode(int fd, const dir_owner_mode &wanted) {
  unique_fd dir(fd);
  struct stat st;
  if (!dir.valid()) {
    errno = EBADF;
    return -1;
  }
  if (fstat(dir.get(), &st) != 0) {
    return -1;
  }
  if (!S_ISDIR(st.st_mode)) {
    errno = ENOTDIR;
    return -1;
  }

  mode_t uncertain = 0;
  if ((wanted.owner != unchanged_uid && wanted.owner != st.st_uid) ||
      (wanted.group != unchanged_gid && wanted.group != st.st_gid)) {
    if (fchownat(dir.get(), "", wanted.owner, wanted.group, AT_EMPTY_PATH) != 0) {
      return -1;
    }
    // A change of owner may clear the set-id bits of an executable.
    if (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) {
      uncertain = st.st_mode & (S_ISUID | S_ISGID);
    }
  }

  if (((st.st_mode ^ wanted.mode) | uncertain) & wanted.mode_bits) {
    mode_t new_mode = wanted.mode | (st.st_mode & 07777 & ~wanted.mode_bits);
    if (change_mode_through(dir.get(), new_mode) != 0) {
      return -1;
    }
  }
  return dir.close();
}

bool create_dir_path(char *name, savewd *wd, make_ancestor_fn make_dir, const void *context,
                     announce_fn announce, const dir_owner_mode &wanted) {
  size_t length = strlen(name);
  int create_errno = 0;
  if (name[0] != '/') {
    create_errno = savewd_error(wd);
  }
  if (create_errno == 0) {
    ptrdiff_t offset = create_ancestors(name, wd, make_dir, context);
    if (offset == -2) {
      return true;
    }
    if (offset == -1) {
      create_errno = errno;
    } else {
      char const *leaf = name + offset;
      bool ids = wanted.owner != unchanged_uid || wanted.group != unchanged_gid;
      bool special = (wanted.mode_bits & (S_ISUID | S_ISGID)) != 0 || (wanted.mode & S_ISVTX) != 0;
      // Nobody else may use the directory before it has its final owner and
      // mode.
      mode_t creation_mode = ids ? wanted.mode & ~077 : special ? wanted.mode & ~022 : wanted.mode;
      bool made = mkdir(leaf, creation_mode) == 0;
      if (made) {
        if (announce) {
          announce(name, context);
        }
        if (!ids && !special && (wanted.mode & wanted.mode_bits & 0777) == 0) {
          return true;
        }
      } else {
        create_errno = errno;
      }
      int dir = open_leaf(leaf, made);
      if (dir >= 0 && set_dir_owner_mode(dir, wanted) == 0) {
        return true;
      }
      int adjust_errno = errno;
      // When the leaf was not made and is no directory, or is missing
      // because it could not be made (EACCES and the like), the failure to
      // make it is what the user needs to hear. A name that exists yet
      // cannot be found (a link to a missing name) is the adjustment's news.
      bool leaf_missing = adjust_errno == ENOENT && create_errno != EEXIST;
      if (made || (create_errno != ENOENT && adjust_errno != ENOTDIR && !leaf_missing)) {
        error(0, adjust_errno,
              ids ? _("cannot change owner and permissions of %s")
                  : _("cannot change permissions of %s"),
              quote_locale(name));
        return false;
      }
    }
  }
  error(0, create_errno, _("cannot create directory %s"), quote_locale(name));
  // create_ancestors leaves the name cut after the ancestor that failed.
  size_t cut = strlen(name);
  if (cut < length) {
    name[cut] = '/';
  }
  return false;
}
