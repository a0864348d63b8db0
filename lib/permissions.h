// Giving files a permission mode (as a minimal access control list where the
// file system supports one), and changing owner, group and mode of a file
// named relative to a directory descriptor.
#pragma once

#include <sys/types.h>

#include <cstddef>

// Gives the file exactly the permission bits of mode, replacing any access
// control list it carries. With fd >= 0 the file is addressed through fd and
// name serves only for the message; with fd == -1 it is addressed by name.
// Returns 0, or -1 after printing "setting permissions for %s" (name quoted
// for the locale) with the system error text. Never ends the program.
int apply_permissions(const char *name, int fd, mode_t mode);

// The same without the message: 0, or -1 with errno set. Where ACLs are not
// supported (EBUSY, EINVAL, ENOSYS, EOPNOTSUPP from setting one) the ordinary
// mode change is made and its result returned. Any other ACL failure still
// makes the ordinary mode change but returns -1 with the ACL's errno.
int apply_permissions_quietly(const char *name, int fd, mode_t mode);

// apply_permissions for a file just created and open as fd, whose mode was
// created_mode then: the access list is replaced only when the file carries
// extended entries (inherited from its directory's default list, or set
// meanwhile); otherwise the mode is changed (fchmod), and only when it
// differs from created_mode. Returns 0, or -1 after the same message.
int apply_new_file_permissions(const char *name, int fd, mode_t mode, mode_t created_mode);

// Changes owner and group of name relative to dir_fd (which may be AT_FDCWD).
// An id of all ones leaves that id unchanged. flags is 0 (follow a final
// symbolic link) or AT_SYMLINK_NOFOLLOW (change the link itself). Goes
// through /proc/self/fd when that works, else changes the working directory
// for the duration of the call. Returns 0, or -1 with errno set: EINVAL for
// other flags, EBADF when dir_fd is not an open descriptor. Ends the program
// when the working directory cannot be remembered or restored.
int change_owner_at(int dir_fd, const char *name, uid_t owner, gid_t group, int flags);

// Changes the mode of name relative to dir_fd, following symbolic links
// (fchmodat without flags). Returns 0, or -1 with errno set.
int change_mode_at(int dir_fd, const char *name, mode_t mode);

// The same for the file open as fd: owner and group (fchown, all ones
// leaving an id unchanged), and the mode (fchmod). Acting on a descriptor
// never reaches another file through a name changed meanwhile. Return 0, or
// -1 with errno set.
int change_owner_of_descriptor(int fd, uid_t owner, gid_t group);
int change_mode_of_descriptor(int fd, mode_t mode);

// Size of the caller's buffer for proc_fd_name.
constexpr size_t proc_fd_name_buffer_size = 4032;

// The alias "/proc/self/fd/DIR_FD/NAME" of name relative to dir_fd, written
// into buffer (proc_fd_name_buffer_size bytes) or, when longer, into newly
// allocated memory that the caller frees when the result is not buffer. An
// empty name gives the empty text in buffer. Returns null when the alias
// directory is unusable (decided once per process) or memory is short.
char *proc_fd_name(char *buffer, int dir_fd, const char *name);
