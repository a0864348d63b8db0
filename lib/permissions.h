// Giving files a permission mode (as a minimal access control list where the
// file system supports one), and changing owner, group and mode of a file
// open as a descriptor.
#pragma once

#include <sys/types.h>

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
// With inherits_nothing the file is known to have been created where no
// default list could reach it (directory_gives_no_acl), and is not asked.
int apply_new_file_permissions(const char *name, int fd, mode_t mode, mode_t created_mode,
                               bool inherits_nothing = false);

// Whether files created in the directory open as dir_fd (a path descriptor
// will do) can be taken to inherit no access list from it for the rest of
// the run: the directory belongs to the effective user and has no default
// list, or its file system keeps none. Only a directory's owner or a
// privileged process can give it a default list, so no other user can
// change the answer; a directory of another user is never taken so. False
// also when it cannot be told.
bool directory_gives_no_acl(int dir_fd);

// Removes the default access list of the directory open as fd, so that
// nothing made in it inherits one. Returns 0 (also when it had none, or the
// file system has no access lists), or -1 with errno set.
int remove_default_acl(int fd);

// Gives the file open as fd exactly mode, special bits included, replacing
// every access list entry it carries, whoever set them: the access list of
// the permission bits, then the mode itself, so that the special bits
// (which an access list does not carry) are exactly those of mode. Returns
// 0, or -1 with errno set.
int replace_mode_of_descriptor(int fd, mode_t mode);

// Owner and group of the file open as fd (fchown, all ones leaving an id
// unchanged), and its mode (fchmod). Acting on a descriptor
// never reaches another file through a name changed meanwhile. Return 0, or
// -1 with errno set.
int change_owner_of_descriptor(int fd, uid_t owner, gid_t group);
int change_mode_of_descriptor(int fd, mode_t mode);
