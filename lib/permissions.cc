// Permission modes as minimal access control lists, and ownership and mode
// changes through a descriptor.
//
// Safety rules kept here:
//  1. A new file's mode is set through its open descriptor when there is one,
//     so that a name replaced in the meantime is never touched.
//  2. Setting the access list replaces every extended entry a file inherited
//     from its directory's default list; only owner, group and other remain.
//     A new file is asked whether it carries such entries; one that carries
//     none only needs its mode. A file created in a directory of this user
//     that has no default list is not asked: only the owner (this user) or
//     a privileged process could give the directory one. In a directory of
//     another user every new file is asked, as that user may add a default
//     list at any moment.
//  3. Owner and mode are changed only through a descriptor: no name is
//     looked up again for them.
#include "permissions.h"

#include <acl/libacl.h>
#include <errno.h>
#include <error.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <memory>
#include <type_traits>

#include "diagnostics.h"
#include "quote.h"
#include "unique_fd.h"

namespace {

// Releases an object through release, keeping errno: the caller reports the
// error of the step that failed, not one of the clean-up.
template <auto release>
struct errno_keeping_deleter {
  template <typename T>
  void operator()(T *object) const {
    int saved = errno;
    release(object);
    errno = saved;
  }
};
using unique_acl = std::unique_ptr<std::remove_pointer_t<acl_t>, errno_keeping_deleter<acl_free>>;

// Errors from setting or asking for an access list that mean the file system
// has none.
bool means_no_acl_support(int error) {
  return error == EBUSY || error == EINVAL || error == ENOSYS || error == EOPNOTSUPP;
}

// The ordinary mode change: through fd, or by name when fd is -1.
int change_mode_plainly(const char *name, int fd, mode_t mode) {
  return fd == -1 ? chmod(name, mode) : fchmod(fd, mode);
}

}  // namespace

int apply_permissions_quietly(const char *name, int fd, mode_t mode) {
  unique_acl access_acl(acl_from_mode(mode));
  if (access_acl == nullptr) {
    int acl_error = errno;
    change_mode_plainly(name, fd, mode);
    errno = acl_error;
    return -1;
  }
  int set = fd == -1 ? acl_set_file(name, ACL_TYPE_ACCESS, access_acl.get())
                     : acl_set_fd(fd, access_acl.get());
  if (set == 0) {
    // The minimal list carries the mode; no separate mode change follows.
    return 0;
  }
  int acl_error = errno;
  if (means_no_acl_support(acl_error)) {
    return change_mode_plainly(name, fd, mode);
  }
  change_mode_plainly(name, fd, mode);
  errno = acl_error;
  return -1;
}

int apply_permissions(const char *name, int fd, mode_t mode) {
  int result = apply_permissions_quietly(name, fd, mode);
  if (result != 0) {
    error(0, errno, _("setting permissions for %s"), quote_locale(name));
  }
  return result;
}

int apply_new_file_permissions(const char *name, int fd, mode_t mode, mode_t created_mode,
                               bool inherits_nothing) {
  // One question to the file itself: an inherited list shows there, and so
  // does one set on the new file meanwhile. The kernel stores an access list
  // only when it says more than the mode.
  if (!inherits_nothing && (fgetxattr(fd, "system.posix_acl_access", nullptr, 0) >= 0 ||
                            (errno != ENODATA && !means_no_acl_support(errno)))) {
    return apply_permissions(name, fd, mode);
  }
  // Nothing beyond owner, group and other to replace: the mode alone counts.
  if ((created_mode & 07777) == (mode & 07777) || fchmod(fd, mode) == 0) {
    return 0;
  }
  error(0, errno, _("setting permissions for %s"), quote_locale(name));
  return -1;
}

int remove_default_acl(int fd) {
  if (fremovexattr(fd, "system.posix_acl_default") == 0 || errno == ENODATA ||
      means_no_acl_support(errno)) {
    return 0;
  }
  return -1;
}

int replace_mode_of_descriptor(int fd, mode_t mode) {
  if (apply_permissions_quietly("", fd, mode & 0777) != 0) {
    return -1;
  }
  return fchmod(fd, mode);
}

bool directory_gives_no_acl(int dir_fd) {
  // A path descriptor can be neither asked for attributes of its own nor
  // read; the directory is opened for the question.
  unique_fd dir(openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC));
  if (!dir.valid()) {
    return false;
  }
  int fd = dir.get();
  struct stat st;
  bool gives_none = fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
                    fgetxattr(fd, "system.posix_acl_default", nullptr, 0) < 0 &&
                    (errno == ENODATA || means_no_acl_support(errno));
  return gives_none;
}

int change_owner_of_descriptor(int fd, uid_t owner, gid_t group) {
  return fchown(fd, owner, group);
}

int change_mode_of_descriptor(int fd, mode_t mode) {
  return fchmod(fd, mode);
}
