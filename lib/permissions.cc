// Permission modes as minimal access control lists, and ownership and mode
// changes relative to a directory descriptor.
//
// Safety rules kept here:
//  1. A new file's mode is set through its open descriptor when there is one,
//     so that a name replaced in the meantime is never touched.
//  2. Setting the access list replaces every extended entry a file inherited
//     from its directory's default list; only owner, group and other remain.
//     A new file is asked whether it carries such entries; one that carries
//     none only needs its mode.
//  3. Ownership changes with AT_SYMLINK_NOFOLLOW never follow a final
//     symbolic link, on every route (name, descriptor alias, working
//     directory).
//  4. The working directory is always the starting one again when an
//     ownership change returns; if it cannot be restored the program ends.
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

#include "cwd.h"
#include "diagnostics.h"
#include "fd_not_std.h"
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
using allocated_text = std::unique_ptr<char, errno_keeping_deleter<free>>;

// Errors from setting or asking for an access list that mean the file system
// has none.
bool means_no_acl_support(int error) {
  return error == EBUSY || error == EINVAL || error == ENOSYS || error == EOPNOTSUPP;
}

// The ordinary mode change: through fd, or by name when fd is -1.
int change_mode_plainly(const char *name, int fd, mode_t mode) {
  return fd == -1 ? chmod(name, mode) : fchmod(fd, mode);
}

// Errors of an ownership change through the descriptor alias after which the
// working-directory route is tried.
bool worth_changing_directory(int error) {
  return error == EPERM || error == ENOENT || error == EACCES || error == ENOTDIR ||
         error == ENOSYS || error == EOPNOTSUPP;
}

enum class proc_fd_usability { unknown, usable, unusable };
// Decided on the first use of proc_fd_name and kept for the process.
proc_fd_usability proc_fd_status = proc_fd_usability::unknown;

proc_fd_usability probe_proc_fd() {
  unique_fd proc(
      open_not_std("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!proc.valid()) {
    return proc_fd_usability::unusable;
  }
  // The alias must lead back into the descriptor directory: a /proc that
  // merely exists as a plain directory does not offer that.
  char probe[64];
  snprintf(probe, sizeof probe, "/proc/self/fd/%d/../fd", proc.get());
  return access(probe, F_OK) == 0 ? proc_fd_usability::usable : proc_fd_usability::unusable;
}

using owner_change = int (*)(const char *, uid_t, gid_t);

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

int apply_new_file_permissions(const char *name, int fd, mode_t mode, mode_t created_mode) {
  // One question to the file itself: an inherited list shows there, and so
  // does one set on the new file meanwhile. The kernel stores an access list
  // only when it says more than the mode.
  if (fgetxattr(fd, "system.posix_acl_access", nullptr, 0) >= 0 ||
      (errno != ENODATA && !means_no_acl_support(errno))) {
    return apply_permissions(name, fd, mode);
  }
  // Nothing beyond owner, group and other to replace: the mode alone counts.
  if ((created_mode & 07777) == (mode & 07777) || fchmod(fd, mode) == 0) {
    return 0;
  }
  error(0, errno, _("setting permissions for %s"), quote_locale(name));
  return -1;
}

char *proc_fd_name(char *buffer, int dir_fd, const char *name) {
  if (name[0] == '\0') {
    buffer[0] = '\0';
    return buffer;
  }
  if (proc_fd_status == proc_fd_usability::unknown) {
    proc_fd_status = probe_proc_fd();
  }
  if (proc_fd_status != proc_fd_usability::usable) {
    return nullptr;
  }
  // "/proc/self/fd/", at most 11 bytes of descriptor, "/" and the terminator.
  size_t needed = strlen(name) + 27;
  char *result = buffer;
  if (needed > proc_fd_name_buffer_size) {
    // A failure here is not fatal: the caller takes the other route.
    result = static_cast<char *>(malloc(needed));
    if (result == nullptr) {
      return nullptr;
    }
  }
  int prefix = snprintf(result, needed, "/proc/self/fd/%d/", dir_fd);
  strcpy(result + prefix, name);
  return result;
}

int change_owner_at(int dir_fd, const char *name, uid_t owner, gid_t group, int flags) {
  if ((flags & ~AT_SYMLINK_NOFOLLOW) != 0) {
    errno = EINVAL;
    return -1;
  }
  owner_change change = (flags & AT_SYMLINK_NOFOLLOW) != 0 ? lchown : chown;
  if (dir_fd == AT_FDCWD || name[0] == '/') {
    return change(name, owner, group);
  }

  char buffer[proc_fd_name_buffer_size];
  char *alias = proc_fd_name(buffer, dir_fd, name);
  // An alias too long for the buffer was allocated.
  allocated_text allocated(alias != buffer ? alias : nullptr);
  if (alias != nullptr) {
    if (change(alias, owner, group) == 0) {
      return 0;
    }
    if (!worth_changing_directory(errno)) {
      return -1;
    }
  }

  saved_cwd cwd;
  if (remember_cwd(&cwd) != 0) {
    error(failure_exit_status, errno, _("unable to record current working directory"));
  }
  if (dir_fd >= 0 && dir_fd == cwd.desc) {
    // The caller's descriptor was closed: remember_cwd just got its number.
    forget_cwd(&cwd);
    errno = EBADF;
    return -1;
  }
  if (fchdir(dir_fd) != 0) {
    int chdir_error = errno;
    forget_cwd(&cwd);
    errno = chdir_error;
    return -1;
  }
  int result = change(name, owner, group);
  int change_error = result == 0 ? 0 : errno;
  if (return_to_cwd(&cwd) != 0) {
    error(failure_exit_status, errno, _("failed to return to initial working directory"));
  }
  forget_cwd(&cwd);
  if (result != 0) {
    errno = change_error;
  }
  return result;
}

int change_mode_at(int dir_fd, const char *name, mode_t mode) {
  return fchmodat(dir_fd, name, mode, 0);
}

int change_owner_of_descriptor(int fd, uid_t owner, gid_t group) {
  return fchown(fd, owner, group);
}

int change_mode_of_descriptor(int fd, mode_t mode) {
  return fchmod(fd, mode);
}
