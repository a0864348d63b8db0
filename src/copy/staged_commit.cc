// The commit of a new file built out of reach: it takes the destination's
// name in one link or rename from there, exclusively for a plain copy,
// over the old destination for --atomic (exchanging the old file out of the
// name when that goes to a backup). See the rules at the top of
// new_file.cc.
#include "staged_commit.h"

#include <errno.h>
#include <error.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>

#include "backup.h"
#include "copy_steps.h"
#include "created_set.h"
#include "diagnostics.h"
#include "partial_file.h"
#include "quote.h"
#include "transfer.h"

namespace {

// Errors of an exchanging rename that mean the file system or the kernel
// does not offer it.
bool exchange_unsupported(int error_number) {
  return error_number == EINVAL || error_number == ENOSYS || error_number == EOPNOTSUPP;
}

// Links the unnamed file open as fd to name relative to dir; exclusive.
// Returns 0, or -1 with errno set.
int link_descriptor(int fd, int dir, const char *name) {
  if (linkat(fd, "", dir, name, AT_EMPTY_PATH) == 0) {
    return 0;
  }
  // Linking through the descriptor itself needs a privilege; the
  // descriptor's alias does not.
  if (errno != EPERM && errno != ENOENT && errno != EINVAL) {
    return -1;
  }
  char alias[64];
  snprintf(alias, sizeof alias, "/proc/self/fd/%d", fd);
  return linkat(AT_FDCWD, alias, dir, name, AT_SYMLINK_FOLLOW);
}

// Closes the file before it takes a name that others can reach, so that a
// deferred write error keeps it out. Prints its own diagnostic.
bool close_new_file(copy_state &c) {
  if (c.file->fd.valid() && c.file->fd.close() != 0) {
    error(0, errno, _("failed to close %s"), quote_file(c.dst_name));
    return false;
  }
  return true;
}

// Puts the file under the destination's name where that name is free, as
// an exclusive creation would. Returns 1 when done, 0 when the name is
// taken (errno EEXIST, nothing printed), -1 after a message.
int commit_exclusively(copy_state &c) {
  new_file *f = c.file;
  int result;
  if (f->name.empty()) {
    result = link_descriptor(f->fd.get(), c.dst_dir, c.dst_relative);
    if (result == 0 && !close_new_file(c)) {
      remove_new_file(c.dst_dir, c.dst_relative, f->identified ? &f->identity : nullptr);
      return -1;
    }
  } else {
    if (!close_new_file(c)) {
      return -1;
    }
    result =
        rename_with_flags(f->dir, f->name.c_str(), c.dst_dir, c.dst_relative, RENAME_NOREPLACE);
    if (result == 0) {
      f->name.clear();
    }
  }
  if (result == 0) {
    return 1;
  }
  if (errno == EEXIST) {
    return 0;
  }
  error(0, errno, _("cannot create regular file %s"), quote_file(c.dst_name));
  return -1;
}

// Moves the old destination to its backup name and the new file into its
// place. Prints its own diagnostics; on failure the old destination is
// where it was and the new file still in the private directory.
bool replace_with_backup(copy_state &c) {
  const copy_options *options = c.options;
  new_file *f = c.file;
  const char *temp = f->name.c_str();
  if (renameat2(f->dir, temp, c.dst_dir, c.dst_relative, RENAME_EXCHANGE) == 0) {
    // The new file holds the name; the old one is in the private directory.
    bool spared = false;
    malloc_text backup(make_backup_of(c.dst_dir, c.dst_relative, f->dir, temp, options->backup_type,
                                      &c.src_attributes, &spared));
    if (backup != nullptr) {
      keep_backup_name(c, std::move(backup));
      f->name.clear();
      return true;
    }
    int backup_error = errno;
    if (renameat2(f->dir, temp, c.dst_dir, c.dst_relative, RENAME_EXCHANGE) != 0) {
      // The new file stays in place and the old one in the private
      // directory: removing either would lose a file.
      f->name.clear();
    }
    report_backup_failure(c, spared, backup_error);
    return false;
  }
  if (errno == ENOENT) {
    // The old destination vanished: nothing to back up.
    if (renameat(f->dir, temp, c.dst_dir, c.dst_relative) == 0) {
      f->name.clear();
      return true;
    }
    error(0, errno, _("cannot create regular file %s"), quote_file(c.dst_name));
    return false;
  }
  if (!exchange_unsupported(errno)) {
    error(0, errno, _("cannot create regular file %s"), quote_file(c.dst_name));
    return false;
  }
  // Without an exchanging rename the name is missing between the two renames.
  bool spared = false;
  malloc_text backup(
      make_backup(c.dst_dir, c.dst_relative, options->backup_type, &c.src_attributes, &spared));
  if (backup == nullptr && (spared || errno != ENOENT)) {
    report_backup_failure(c, spared, errno);
    return false;
  }
  if (backup != nullptr) {
    keep_backup_name(c, std::move(backup));
  }
  if (renameat(f->dir, temp, c.dst_dir, c.dst_relative) == 0) {
    f->name.clear();
    return true;
  }
  error(0, errno, _("cannot create regular file %s"), quote_file(c.dst_name));
  if (!c.backup_name.empty()) {
    if (renameat(c.dst_dir, backup_relative_name(c), c.dst_dir, c.dst_relative) != 0) {
      error(0, errno, _("cannot un-backup %s"), quote_file(c.dst_name));
    } else {
      f->backup_name.clear();
    }
    c.backup_name.clear();
  }
  return false;
}

// Replaces the old destination with the file (--atomic). Prints its own
// diagnostics.
bool commit_replacing(copy_state &c) {
  new_file *f = c.file;
  if (f->name.empty() && name_out_of_reach(c) != 0) {
    error(0, errno, _("cannot create regular file %s"), quote_file(c.dst_name));
    return false;
  }
  if (!close_new_file(c)) {
    return false;
  }
  if (c.options->backup_type == no_backups) {
    if (renameat(f->dir, f->name.c_str(), c.dst_dir, c.dst_relative) != 0) {
      error(0, errno, _("cannot create regular file %s"), quote_file(c.dst_name));
      return false;
    }
    f->name.clear();
    return true;
  }
  // The exchange and the backup's rename (or, without an exchange, the
  // backup's rename and the new file's) go together: no signal between.
  block_fatal_signals();
  bool ok = replace_with_backup(c);
  if (ok) {
    disarm_partial_file();
  }
  unblock_fatal_signals();
  return ok;
}

// After an atomic commit: the lines -v and --debug print for a copy.
void announce_committed(const copy_state &c) {
  const copy_options *options = c.options;
  if (options->verbose) {
    announce_copy(c.source, c.dst_name, c.backup_name.empty() ? nullptr : c.backup_name.c_str());
  }
  if (options->debug) {
    print_copy_report();
  }
}

}  // namespace

bool commit_new_file(const char *source, const char *dst_name, int dst_dir,
                     const char *dst_relative, const copy_options *options, new_file *file) {
  if (file->in_place) {
    file->stage = new_file_stage::committed;
    if (file->fd.close() != 0) {
      error(0, errno, _("failed to close %s"), quote_file(dst_name));
      return false;
    }
    return true;
  }
  copy_state c = start_copy_state(source, dst_name, dst_dir, dst_relative, options, file);
  bool ok = true;
  // The data reaches the disk before the file takes the name, so that not
  // even a loss of power can leave the name with an incomplete file.
  if (file->atomic && fdatasync(file->fd.get()) != 0 && errno != EINVAL && errno != EROFS) {
    error(0, errno, _("error writing %s"), quote_file(dst_name));
    ok = false;
  }
  if (ok && (!file->atomic || !file->replaces)) {
    int done = commit_exclusively(c);
    if (done == 0 && !file->atomic) {
      report_creation_failure(c, EEXIST);
    }
    ok = done == 1;
    // The name was taken meanwhile: --atomic replaces what is there.
    if (done == 0 && file->atomic) {
      ok = commit_replacing(c);
    }
  } else if (ok) {
    ok = commit_replacing(c);
  }
  if (!ok) {
    abandon_new_file(file, dst_dir, dst_relative);
    return false;
  }
  file->stage = new_file_stage::committed;
  disarm_partial_file();
  if (file->atomic) {
    announce_committed(c);
  }
  if (file->identified) {
    set_add_file(options->created_destinations, c.dst_relative, file->identity);
  }
  return true;
}
