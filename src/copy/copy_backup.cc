// Backups around a copy: the old destination is moved to its backup name
// (or removed) before the new file is created, and moved back when the copy
// fails.
#include <errno.h>
#include <error.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <utility>

#include "backup.h"
#include "copy_steps.h"
#include "diagnostics.h"
#include "fd_not_std.h"
#include "file_identity.h"
#include "partial_file.h"
#include "proc_fd_path.h"
#include "quote.h"
#include "unique_fd.h"

void keep_backup_name(copy_state &c, malloc_text backup) {
  size_t full_length = strlen(c.dst_name);
  size_t tail_length = strlen(c.dst_relative);
  size_t prefix = tail_length <= full_length && *c.dst_relative != '\0' ? full_length - tail_length
                                                                        : full_length;
  new_file *f = c.file;
  f->backup_name.assign(c.dst_name, prefix);
  f->backup_relative = prefix;
  f->backup_name += backup.get();
}

namespace {

// The mode of the old destination open as fd, which may be path-only.
int change_old_mode(int fd, mode_t mode) {
  if (fchmod(fd, mode) == 0) {
    return 0;
  }
  if (errno != EBADF) {
    return -1;
  }
  char alias[proc_fd_path_size];
  return chmod(proc_fd_path(fd, alias), mode);
}

}  // namespace

void take_old_set_id(const copy_state &c) {
  new_file *f = c.file;
  if (!f->old_set_id || f->old_fd.valid()) {
    return;
  }
  unique_fd old(openat_not_std(c.dst_dir, c.dst_relative,
                               O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!old.valid() && errno == EACCES) {
    // A program its owner may not read: a path-only descriptor, whose mode
    // goes through its alias.
    old.reset(openat_not_std(c.dst_dir, c.dst_relative, O_PATH | O_NOFOLLOW | O_CLOEXEC));
  }
  struct stat now;
  if (!old.valid() || fstat(old.get(), &now) != 0 || !same_inode(now, f->old_identity) ||
      change_old_mode(old.get(), now.st_mode & 07777 & ~(S_ISUID | S_ISGID)) != 0) {
    // Not the file examined, or not ours to change: it is let go as it is.
    return;
  }
  f->old_identity = now;
  f->old_fd = std::move(old);
}

void give_back_old_set_id(const copy_state &c) {
  new_file *f = c.file;
  if (f->old_fd.valid()) {
    change_old_mode(f->old_fd.get(), f->old_identity.st_mode & 07777);
  }
  release_old_file(f);
}

void release_old_file(new_file *file) {
  file->old_fd.reset();
  file->old_set_id = false;
}

void report_backup_over_source(const copy_state &c) {
  error(0, 0, _("backing up %s might destroy source;  %s not copied"), quote_file_n(0, c.dst_name),
        quote_file_n(1, c.source));
}

void report_backup_failure(const copy_state &c, bool spared, int error_number) {
  if (spared) {
    report_backup_over_source(c);
  } else {
    error(0, error_number, _("cannot backup %s"), quote_file(c.dst_name));
  }
}

bool clear_destination(copy_state &c) {
  const copy_options *options = c.options;
  if (options->backup_type != no_backups) {
    // From the moment the old file is under its backup name a signal puts it
    // back; no signal may come between the rename and the arming.
    take_old_set_id(c);
    block_fatal_signals();
    bool spared = false;
    malloc_text backup(
        make_backup(c.dst_dir, c.dst_relative, options->backup_type, &c.src_attributes, &spared));
    int backup_error = errno;
    bool made = backup != nullptr;
    if (made) {
      keep_backup_name(c, std::move(backup));
      arm_new_file(c);
    }
    unblock_fatal_signals();
    if (!made && (spared || backup_error != ENOENT)) {
      give_back_old_set_id(c);
      report_backup_failure(c, spared, backup_error);
      return false;
    }
    return true;
  }

  take_old_set_id(c);
  if (unlinkat(c.dst_dir, c.dst_relative, 0) != 0 && errno != ENOENT) {
    int saved = errno;
    give_back_old_set_id(c);
    error(0, saved, _("cannot remove %s"), quote_file(c.dst_name));
    return false;
  }
  release_old_file(c.file);
  if (options->verbose) {
    printf(_("removed %s\n"), quote_file(c.dst_name));
  }
  return true;
}

void restore_backup(const copy_state &c) {
  if (c.file->backup_name.empty()) {
    return;
  }
  // Whatever happens here, the old file is not left to a signal.
  struct disarm_at_end {
    ~disarm_at_end() { disarm_partial_file(); }
  } disarm;
  const char *relative = backup_relative_name(c);
  if (renameat(c.dst_dir, relative, c.dst_dir, c.dst_relative) != 0) {
    error(0, errno, _("cannot un-backup %s"), quote_file(c.dst_name));
    // The new file may be incomplete: it does not stay under the name.
    const new_file *file = c.file;
    if (file->in_place) {
      remove_new_file(c.dst_dir, c.dst_relative, file->identified ? &file->identity : nullptr);
    }
    // Under its backup name the old file stays without its set-id bits.
    release_old_file(c.file);
    return;
  }
  give_back_old_set_id(c);
  if (c.options->verbose) {
    printf(_("%s -> %s (unbackup)\n"), quote_file_n(0, backup_shown_name(c)),
           quote_file_n(1, c.dst_name));
  }
  // The old file is back under its name: no backup of it remains.
  c.file->backup_name.clear();
}
