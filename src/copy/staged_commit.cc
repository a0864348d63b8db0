// The commit of a new file built out of reach: it takes the destination's
// name in one link or rename from there, exclusively for a plain copy,
// over the old destination for --atomic (after a link of the old file to
// its backup name, or exchanging it out of the name). See the rules at the
// top of new_file.cc.
#include "staged_commit.h"

#include <errno.h>
#include <error.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>

#include "backup.h"
#include "checks.h"
#include "copy_steps.h"
#include "created_set.h"
#include "diagnostics.h"
#include "partial_file.h"
#include "proc_fd_path.h"
#include "quote.h"
#include "transfer.h"

namespace {

// Errors of an exchanging rename that mean the file system or the kernel
// does not offer it.
bool exchange_unsupported(int error_number) {
  return error_number == EINVAL || error_number == ENOSYS || error_number == EOPNOTSUPP;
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

// What commit_exclusively did: put the file under the name; found the name
// taken (errno EEXIST, nothing printed); or failed after a message.
enum class exclusive_commit { done, name_taken, failed };

// Puts the file under the destination's name where that name is free, as
// an exclusive creation would.
exclusive_commit commit_exclusively(copy_state &c) {
  new_file *f = c.file;
  int result;
  if (f->name.empty()) {
    result = link_descriptor(f->fd.get(), c.dst_dir, c.dst_relative);
    if (result == 0 && !close_new_file(c)) {
      remove_new_file(c.dst_dir, c.dst_relative, f->identified ? &f->identity : nullptr);
      return exclusive_commit::failed;
    }
  } else {
    if (!close_new_file(c)) {
      return exclusive_commit::failed;
    }
    result =
        rename_with_flags(f->dir, f->name.c_str(), c.dst_dir, c.dst_relative, RENAME_NOREPLACE);
    if (result == 0) {
      f->name.clear();
    }
  }
  if (result == 0) {
    return exclusive_commit::done;
  }
  if (errno == EEXIST) {
    return exclusive_commit::name_taken;
  }
  error(0, errno, _("cannot create regular file %s"), quote_file(c.dst_name));
  return exclusive_commit::failed;
}

// What a replacement with a backup did: replaced the old destination;
// failed, leaving the old destination where it was; or found its way not
// offered here, having done nothing.
enum class replacement { done, failed, not_offered };

// The old destination to its backup name by an exchange: the new file
// takes the name, and the old one, then in the private directory, goes to
// its backup name. Prints its own diagnostics. A failure leaves the old
// destination where it was and the new file in the private directory;
// not_offered: the file system or kernel offers no exchange.
replacement replace_by_exchange(copy_state &c) {
  const copy_options *options = c.options;
  new_file *f = c.file;
  const char *temp = f->name.c_str();
  if (renameat2(f->dir, temp, c.dst_dir, c.dst_relative, RENAME_EXCHANGE) != 0) {
    if (exchange_unsupported(errno)) {
      return replacement::not_offered;
    }
    // The old destination vanished: nothing to back up.
    if (errno == ENOENT && renameat(f->dir, temp, c.dst_dir, c.dst_relative) == 0) {
      f->name.clear();
      return replacement::done;
    }
    error(0, errno, _("cannot create regular file %s"), quote_file(c.dst_name));
    return replacement::failed;
  }
  // The new file holds the name; the old one is in the private directory.
  bool spared = false;
  malloc_text backup(make_backup_of(c.dst_dir, c.dst_relative, f->dir, temp, options->backup_type,
                                    &c.src_attributes, &spared));
  if (backup != nullptr) {
    keep_backup_name(c, std::move(backup));
    f->name.clear();
    return replacement::done;
  }
  int backup_error = errno;
  // The same exchange again gives the old file its name back.
  bool undone = renameat2(f->dir, temp, c.dst_dir, c.dst_relative, RENAME_EXCHANGE) == 0;
  if (!undone) {
    // The new file stays in place and the old one in the private
    // directory: removing either would lose a file.
    f->name.clear();
  }
  report_backup_failure(c, spared, backup_error);
  return replacement::failed;
}

// The old destination to its backup name by a second link: made in the
// private directory, renamed to the backup name, and only then is the new
// file renamed over the destination. At every moment the old file is under
// the destination's name or its backup name. A failure leaves the old
// destination where it was (reported); not_offered: no link could be made
// (nothing done).
replacement replace_by_link(copy_state &c) {
  const copy_options *options = c.options;
  new_file *f = c.file;
  std::string old_name = f->name + ".old";
  if (linkat(c.dst_dir, c.dst_relative, f->dir, old_name.c_str(), 0) != 0) {
    return replacement::not_offered;
  }
  bool spared = false;
  malloc_text backup(make_backup_of(c.dst_dir, c.dst_relative, f->dir, old_name.c_str(),
                                    options->backup_type, &c.src_attributes, &spared));
  if (backup == nullptr) {
    int backup_error = errno;
    unlinkat(f->dir, old_name.c_str(), 0);
    report_backup_failure(c, spared, backup_error);
    return replacement::failed;
  }
  keep_backup_name(c, std::move(backup));
  if (renameat(f->dir, f->name.c_str(), c.dst_dir, c.dst_relative) == 0) {
    f->name.clear();
    return replacement::done;
  }
  error(0, errno, _("cannot create regular file %s"), quote_file(c.dst_name));
  // The old file is still under its name: its second name goes again,
  // while it is still that file's.
  struct stat old_file;
  if (fstatat(c.dst_dir, c.dst_relative, &old_file, AT_SYMLINK_NOFOLLOW) == 0) {
    remove_new_file(c.dst_dir, backup_relative_name(c), &old_file);
  }
  f->backup_name.clear();
  return replacement::failed;
}

// Moves the old destination to its backup name and the new file into its
// place. Prints its own diagnostics; on failure the old destination is
// where it was and the new file still in the private directory.
bool replace_with_backup(copy_state &c) {
  const copy_options *options = c.options;
  new_file *f = c.file;
  replacement done = replace_by_link(c);
  if (done == replacement::not_offered) {
    done = replace_by_exchange(c);
  }
  if (done != replacement::not_offered) {
    return done == replacement::done;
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
  if (renameat(f->dir, f->name.c_str(), c.dst_dir, c.dst_relative) == 0) {
    f->name.clear();
    return true;
  }
  error(0, errno, _("cannot create regular file %s"), quote_file(c.dst_name));
  if (!f->backup_name.empty()) {
    if (renameat(c.dst_dir, backup_relative_name(c), c.dst_dir, c.dst_relative) != 0) {
      error(0, errno, _("cannot un-backup %s"), quote_file(c.dst_name));
    } else {
      f->backup_name.clear();
    }
  }
  return false;
}

// Replaces the old destination with the file (--atomic). Prints its own
// diagnostics.
bool commit_replacing(copy_state &c) {
  new_file *f = c.file;
  if (f->name.empty()) {
    naming named = name_out_of_reach(c);
    if (named == naming::failed) {
      error(0, errno, _("cannot create regular file %s"), quote_file(c.dst_name));
    }
    if (named != naming::named) {
      return false;
    }
  }
  if (!close_new_file(c)) {
    return false;
  }
  take_old_set_id(c);
  bool ok;
  if (c.options->backup_type == no_backups) {
    ok = renameat(f->dir, f->name.c_str(), c.dst_dir, c.dst_relative) == 0;
    if (ok) {
      f->name.clear();
    } else {
      error(0, errno, _("cannot create regular file %s"), quote_file(c.dst_name));
    }
  } else {
    // The link, the backup's rename and the new file's (or the exchange
    // and the backup's rename) go together: no signal between.
    block_fatal_signals();
    ok = replace_with_backup(c);
    if (ok) {
      enter_stage(f, new_file_stage::complete, new_file_stage::committed);
    }
    unblock_fatal_signals();
  }
  if (ok) {
    // The old file, under its backup name or gone, keeps no set-id bit.
    release_old_file(f);
  } else {
    give_back_old_set_id(c);
  }
  return ok;
}

// After an atomic commit: the lines -v and --debug print for a copy.
void announce_committed(const copy_state &c) {
  const copy_options *options = c.options;
  if (options->verbose) {
    announce_copy(c.source, c.dst_name, backup_shown_name(c));
  }
  if (options->debug) {
    print_copy_report();
  }
}

}  // namespace

int link_descriptor(int fd, int dir, const char *name) {
  if (linkat(fd, "", dir, name, AT_EMPTY_PATH) == 0) {
    return 0;
  }
  // Linking through the descriptor itself needs a privilege; the
  // descriptor's alias does not.
  if (errno != EPERM && errno != ENOENT && errno != EINVAL) {
    return -1;
  }
  char alias[proc_fd_path_size];
  return linkat(AT_FDCWD, proc_fd_path(fd, alias), dir, name, AT_SYMLINK_FOLLOW);
}

bool commit_new_file(const copy_request &request, new_file *file) {
  MELVANE_CHECK(file->stage == new_file_stage::complete, "only a complete file is committed");
  if (file->in_place) {
    enter_stage(file, new_file_stage::complete, new_file_stage::committed);
    if (file->fd.close() != 0) {
      error(0, errno, _("failed to close %s"), quote_file(request.dst_name));
      return false;
    }
    return true;
  }
  copy_state c = start_copy_state(request, file);
  bool ok = true;
  // The data reaches the disk before the file takes the name, so that not
  // even a loss of power can leave the name with an incomplete file.
  if (file->atomic && fdatasync(file->fd.get()) != 0 && errno != EINVAL && errno != EROFS) {
    error(0, errno, _("error writing %s"), quote_file(c.dst_name));
    ok = false;
  }
  if (ok && (!file->atomic || !file->replaces)) {
    exclusive_commit done = commit_exclusively(c);
    if (done == exclusive_commit::name_taken && !file->atomic) {
      report_creation_failure(c, EEXIST);
    }
    ok = done == exclusive_commit::done;
    // The name was taken meanwhile: --atomic replaces what is there.
    if (done == exclusive_commit::name_taken && file->atomic) {
      ok = commit_replacing(c);
    }
  } else if (ok) {
    ok = commit_replacing(c);
  }
  if (!ok) {
    if (file->stage == new_file_stage::complete) {
      abandon_new_file(request, file);
    }
    return false;
  }
  if (file->stage == new_file_stage::complete) {
    enter_stage(file, new_file_stage::complete, new_file_stage::committed);
  }
  if (file->atomic) {
    announce_committed(c);
  }
  if (file->identified) {
    set_add_file(c.options->created_destinations, c.dst_relative, file->identity);
  }
  return true;
}
