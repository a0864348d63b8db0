// The checks before a copy: what the source and the destination are, and
// the refusals that keep a copy or its backup from destroying the source.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdint>
#include <cstring>

#include "backup.h"
#include "copy_steps.h"
#include "created_set.h"
#include "diagnostics.h"
#include "file_names.h"
#include "xalloc.h"

namespace {

// The device behind standard input, when it is a character device of minor
// number 0: other minor numbers of its major number then stand for the open
// descriptors of the same number.
enum class stdin_identity_state { unknown, usable, unusable };
stdin_identity_state stdin_identity = stdin_identity_state::unknown;
dev_t stdin_device;

}  // namespace

// Whether copying over the existing destination would destroy the source
// because both names lead to the same file.
bool same_file_refused(const copy_state &c) {
  const struct stat &src = c.src_attributes;
  const struct stat &dst = c.dst_attributes;
  if (!same_inode(src, dst)) {
    // One symbolic link named as both source and destination: removing the
    // destination would take the source away before it is read.
    struct stat src_link;
    return S_ISLNK(dst.st_mode) &&
           examine_file(AT_FDCWD, c.source, &src_link, link_follow::no) == 0 &&
           same_inode(src_link, dst) &&
           same_entry_name(AT_FDCWD, c.source, c.dst_dir, c.dst_relative);
  }
  struct stat dst_link;
  struct stat src_link;
  if (examine_file(c.dst_dir, c.dst_relative, &dst_link, link_follow::no) != 0 ||
      examine_file(AT_FDCWD, c.source, &src_link, link_follow::no) != 0) {
    return false;
  }
  bool same_link = same_inode(src_link, dst_link);
  bool src_is_link = S_ISLNK(src_link.st_mode);
  bool dst_is_link = S_ISLNK(dst_link.st_mode);
  if (src_is_link && dst_is_link) {
    return false;
  }
  if (c.options->backup_type != no_backups) {
    if (!same_link) {
      return src_is_link && !dst_is_link;
    }
    return same_entry_name(AT_FDCWD, c.source, c.dst_dir, c.dst_relative);
  }
  if (dst_is_link) {
    return false;
  }
  if (same_link && dst_link.st_nlink > 1 &&
      !same_entry_name(AT_FDCWD, c.source, c.dst_dir, c.dst_relative)) {
    return false;
  }
  if (!src_is_link && !dst_is_link && !same_link) {
    return false;
  }
  return true;
}

char *append_suffix_at(const char *name, size_t position, const char *suffix) {
  size_t suffix_length = strlen(suffix);
  if (position > SIZE_MAX - suffix_length - 1) {
    die_out_of_memory();
  }
  char *result = static_cast<char *>(xmalloc(position + suffix_length + 1));
  memcpy(result, name, position);
  memcpy(result + position, suffix, suffix_length + 1);
  return result;
}

bool backup_would_destroy_source(const copy_state &c) {
  if (c.options->backup_type == no_backups || c.options->backup_type == numbered_backups) {
    return false;
  }
  const char *suffix = chosen_backup_suffix();
  const char *source_base = final_component(c.source);
  const char *dst_base = final_component(c.dst_relative);
  size_t source_length = strlen(source_base);
  size_t dst_length = strlen(dst_base);
  size_t suffix_length = strlen(suffix);
  bool named_as_backup = source_length == dst_length + suffix_length &&
                         memcmp(source_base, dst_base, dst_length) == 0 &&
                         memcmp(source_base + dst_length, suffix, suffix_length) == 0;
  if (!named_as_backup) {
    struct stat src_link;
    if (examine_file(AT_FDCWD, c.source, &src_link, link_follow::no) != 0 ||
        !S_ISLNK(src_link.st_mode)) {
      return false;
    }
  }
  malloc_text backup(append_suffix_at(c.dst_relative, strlen(c.dst_relative), suffix));
  // A source named as the backup is compared through links, a link's target
  // without following a link at the backup name.
  struct stat backup_attributes;
  return fstatat(c.dst_dir, backup.get(), &backup_attributes,
                 named_as_backup ? 0 : AT_SYMLINK_NOFOLLOW) == 0 &&
         same_inode(backup_attributes, c.src_attributes);
}

int examine_file(int dir_fd, const char *name, struct stat *attributes, link_follow follow) {
  bool follows = follow == link_follow::yes;
  if (fstatat(dir_fd, name, attributes, follows ? 0 : AT_SYMLINK_NOFOLLOW) != 0) {
    return -1;
  }
  if (!follows || !S_ISCHR(attributes->st_mode)) {
    return 0;
  }
  if (stdin_identity == stdin_identity_state::unknown) {
    struct stat input;
    if (stat("/dev/stdin", &input) == 0 && S_ISCHR(input.st_mode) && minor(input.st_rdev) == 0) {
      stdin_identity = stdin_identity_state::usable;
      stdin_device = input.st_rdev;
    } else {
      stdin_identity = stdin_identity_state::unusable;
    }
  }
  if (stdin_identity == stdin_identity_state::usable &&
      major(attributes->st_rdev) == major(stdin_device)) {
    return fstat(static_cast<int>(minor(attributes->st_rdev)), attributes);
  }
  return 0;
}
