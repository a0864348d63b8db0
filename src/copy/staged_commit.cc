// The staged copy of --atomic: the finished new file takes the
// destination's name in one rename, exchanging the old file out of it when
// that goes to a backup, or is removed when a later step failed.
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
#include "file_names.h"
#include "partial_file.h"
#include "quote.h"
#include "transfer.h"

namespace {

// Errors of an exchanging rename that mean the file system or the kernel
// does not offer it.
bool exchange_unsupported(int error_number) {
  return error_number == EINVAL || error_number == ENOSYS || error_number == EOPNOTSUPP;
}

// Moves the old destination to its backup name and renames the staged file
// into its place. Prints its own diagnostics; on failure the old
// destination is where it was and the staged file is still the temporary.
bool replace_with_backup(copy_state &c, const char *temp) {
  const copy_options *options = c.options;
  if (renameat2(c.dst_dir, temp, c.dst_dir, c.dst_relative, RENAME_EXCHANGE) == 0) {
    // The new file holds the name; the old one is at the temporary.
    bool spared = false;
    malloc_text backup(make_backup_of(c.dst_dir, c.dst_relative, temp, options->backup_type,
                                      &c.src_attributes, &spared));
    if (backup != nullptr) {
      keep_backup_name(c, std::move(backup));
      return true;
    }
    int backup_error = errno;
    if (renameat2(c.dst_dir, temp, c.dst_dir, c.dst_relative, RENAME_EXCHANGE) != 0) {
      // The new file stays in place and the old one under the temporary
      // name: removing either would lose a file.
      report_backup_failure(c, spared, backup_error);
      disarm_partial_file();
      return false;
    }
    report_backup_failure(c, spared, backup_error);
    return false;
  }
  if (errno == ENOENT) {
    // The old destination vanished: nothing to back up.
    if (renameat(c.dst_dir, temp, c.dst_dir, c.dst_relative) == 0) {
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
  if (renameat(c.dst_dir, temp, c.dst_dir, c.dst_relative) == 0) {
    return true;
  }
  error(0, errno, _("cannot create regular file %s"), quote_file(c.dst_name));
  if (!c.backup_name.empty()) {
    const char *relative = c.backup_name.c_str() + c.backup_relative;
    if (renameat(c.dst_dir, relative, c.dst_dir, c.dst_relative) != 0) {
      error(0, errno, _("cannot un-backup %s"), quote_file(c.dst_name));
    }
    c.backup_name.clear();
  }
  return false;
}

// After a staged copy went into place: the lines -v and --debug print for
// a copy, and the record of the new destination for this run.
void announce_committed(const copy_state &c) {
  const copy_options *options = c.options;
  const copy_handoff *handoff = c.handoff;
  if (options->verbose) {
    if (handoff->replaces && c.backup_name.empty()) {
      printf(_("removed %s\n"), quote_file(c.dst_name));
    }
    announce_copy(c.source, c.dst_name, c.backup_name.empty() ? nullptr : c.backup_name.c_str());
  }
  if (options->debug) {
    print_copy_report();
  }
  if (options->created_destinations != nullptr && handoff->identified) {
    set_add_file(options->created_destinations, c.dst_relative, handoff->identity);
  }
}

// Links an unnamed staged file in: under the destination's name when that
// is free (1), else under a temporary name next to it (0, the file then
// counts as replacing). Returns -1 after a message when neither works.
int link_unnamed(copy_state &c) {
  copy_handoff *h = c.handoff;
  int fd = h->fd.get();
  char alias[64];
  snprintf(alias, sizeof alias, "/proc/self/fd/%d", fd);
  // Linking through the descriptor itself needs a privilege; the
  // descriptor's alias does not.
  auto link_as = [&](const char *name) {
    if (linkat(fd, "", c.dst_dir, name, AT_EMPTY_PATH) == 0) {
      return 0;
    }
    if (errno != EPERM && errno != ENOENT && errno != EINVAL) {
      return -1;
    }
    return linkat(AT_FDCWD, alias, c.dst_dir, name, AT_SYMLINK_FOLLOW);
  };
  if (link_as(c.dst_relative) == 0) {
    h->unnamed = false;
    return 1;
  }
  if (errno != EEXIST) {
    error(0, errno, _("cannot create regular file %s"), quote_file(c.dst_name));
    return -1;
  }
  std::string directory = h->temp_relative;
  const char *base = final_component(c.dst_relative);
  size_t keep = final_component_length(base);
  for (int attempt = 0; attempt < 1000; attempt++) {
    std::string &name = h->temp_relative;
    next_temp_name(name, directory, base, keep);
    arm_partial_file(c.dst_dir, name.c_str(), nullptr);
    if (link_as(name.c_str()) == 0) {
      h->unnamed = false;
      h->replaces = true;
      return 0;
    }
    disarm_partial_file();
    if (!another_temp_name(&keep)) {
      break;
    }
  }
  error(0, errno, _("cannot create regular file %s"), quote_file(c.dst_name));
  h->temp_relative = directory;
  return -1;
}

}  // namespace

bool commit_staged_copy(const char *source, const char *dst_name, int dst_dir,
                        const char *dst_relative, const copy_options *options,
                        copy_handoff *handoff) {
  copy_state c = start_copy_state(source, dst_name, dst_dir, dst_relative, options, handoff);
  c.staged = true;
  // The data reaches the disk before the file takes the name, so that not
  // even a loss of power can leave the name with an incomplete file.
  if (fdatasync(handoff->fd.get()) != 0 && errno != EINVAL && errno != EROFS) {
    error(0, errno, _("error writing %s"), quote_file(dst_name));
    discard_staged_copy(dst_dir, handoff);
    return false;
  }
  if (handoff->unnamed) {
    int linked = link_unnamed(c);
    if (linked < 0) {
      discard_staged_copy(dst_dir, handoff);
      return false;
    }
    if (linked == 1) {
      // In place under the destination's name.
      if (handoff->fd.close() != 0) {
        error(0, errno, _("failed to close %s"), quote_file(dst_name));
        remove_new_file(dst_dir, c.dst_relative,
                        handoff->identified ? &handoff->identity : nullptr);
        return false;
      }
      announce_committed(c);
      return true;
    }
    // The name was taken meanwhile: the file now has a temporary name and
    // replaces what is there like any staged copy.
  }
  const char *temp = handoff->temp_relative.c_str();

  if (handoff->fd.close() != 0) {
    error(0, errno, _("failed to close %s"), quote_file(dst_name));
    discard_staged_copy(dst_dir, handoff);
    return false;
  }
  // Only the file this run built goes into place.
  struct stat now;
  if (fstatat(dst_dir, temp, &now, AT_SYMLINK_NOFOLLOW) != 0 ||
      (handoff->identified && !same_inode(now, handoff->identity))) {
    error(0, 0, _("skipping file %s, as it was replaced while being copied"), quote_file(dst_name));
    disarm_partial_file();
    return false;
  }

  bool ok;
  if (handoff->replaces && options->backup_type != no_backups) {
    // The exchange and the backup's rename (or, without an exchange, the
    // backup's rename and the new file's) go together: no signal between.
    block_fatal_signals();
    ok = replace_with_backup(c, temp);
    if (ok) {
      disarm_partial_file();
    }
    unblock_fatal_signals();
  } else {
    ok = renameat(dst_dir, temp, dst_dir, c.dst_relative) == 0;
    if (!ok) {
      error(0, errno, _("cannot create regular file %s"), quote_file(dst_name));
    }
  }
  if (!ok) {
    discard_staged_copy(dst_dir, handoff);
    return false;
  }
  disarm_partial_file();
  announce_committed(c);
  return true;
}

void discard_staged_copy(int dst_dir, copy_handoff *handoff) {
  handoff->fd.reset();
  if (handoff->unnamed) {
    // Closing it was all it took.
    return;
  }
  remove_new_file(dst_dir, handoff->temp_relative.c_str(),
                  handoff->identified ? &handoff->identity : nullptr);
  disarm_partial_file();
}
