// Backups around a copy: the old destination is moved to its backup name
// (or removed) before the new file is created, and moved back when the copy
// fails.
#include <errno.h>
#include <error.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cstring>
#include <utility>

#include "backup.h"
#include "copy_steps.h"
#include "diagnostics.h"
#include "partial_file.h"
#include "quote.h"

void keep_backup_name(copy_state &c, malloc_text backup) {
  size_t full_length = strlen(c.dst_name);
  size_t tail_length = strlen(c.dst_relative);
  size_t prefix = tail_length <= full_length && *c.dst_relative != '\0' ? full_length - tail_length
                                                                        : full_length;
  c.backup_name.assign(c.dst_name, prefix);
  c.backup_relative = prefix;
  c.backup_name += backup.get();
  c.file->backup_name = c.backup_name;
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
    block_fatal_signals();
    bool spared = false;
    malloc_text backup(
        make_backup(c.dst_dir, c.dst_relative, options->backup_type, &c.src_attributes, &spared));
    int backup_error = errno;
    bool made = backup != nullptr;
    if (made) {
      keep_backup_name(c, std::move(backup));
      c.file->undo = {c.dst_dir, nullptr, c.dst_dir, backup_relative_name(c), c.dst_relative};
      arm_partial_file(c.file->undo);
    }
    unblock_fatal_signals();
    if (!made && (spared || backup_error != ENOENT)) {
      report_backup_failure(c, spared, backup_error);
      return false;
    }
    return true;
  }

  if (unlinkat(c.dst_dir, c.dst_relative, 0) != 0 && errno != ENOENT) {
    error(0, errno, _("cannot remove %s"), quote_file(c.dst_name));
    return false;
  }
  if (options->verbose) {
    printf(_("removed %s\n"), quote_file(c.dst_name));
  }
  return true;
}

void restore_backup(const copy_state &c) {
  if (c.backup_name.empty()) {
    return;
  }
  // Whatever happens here, the old file is not left to a signal.
  struct disarm_at_end {
    ~disarm_at_end() { disarm_partial_file(); }
  } disarm;
  const char *relative = c.backup_name.c_str() + c.backup_relative;
  if (renameat(c.dst_dir, relative, c.dst_dir, c.dst_relative) != 0) {
    error(0, errno, _("cannot un-backup %s"), quote_file(c.dst_name));
    // The new file may be incomplete: it does not stay under the name.
    const new_file *file = c.file;
    if (file->in_place) {
      remove_new_file(c.dst_dir, c.dst_relative, file->identified ? &file->identity : nullptr);
    }
    return;
  }
  c.file->backup_name.clear();
  if (c.options->verbose) {
    printf(_("%s -> %s (unbackup)\n"), quote_file_n(0, c.backup_name.c_str()),
           quote_file_n(1, c.dst_name));
  }
}
