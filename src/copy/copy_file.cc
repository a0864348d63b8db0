// Copying one file: examination of source and destination, the refusals that
// protect data, backup or removal of the old destination, exclusive creation
// of the new one, and the restoration of the backup when the copy fails. The
// steps live in copy_checks.cc, copy_backup.cc, new_file.cc and, for staged
// files built out of reach, staged_commit.cc.
#include "copy_file.h"

#include <errno.h>
#include <error.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "copy_steps.h"
#include "created_set.h"
#include "diagnostics.h"
#include "quote.h"

namespace {

// Whether the destination of the last copy that looked its destination up
// was absent.
bool last_destination_absent = true;

// Examines source and destination, refuses what would destroy data, clears
// the destination and makes the new file.
bool copy_one(const copy_request &request, new_file *file) {
  copy_state c = start_copy_state(request, file);
  const char *source = c.source;
  const copy_options *options = c.options;

  if (examine_file(AT_FDCWD, source, &c.src_attributes, link_follow::yes) != 0) {
    error(0, errno, _("cannot stat %s"), quote_file(source));
    return false;
  }
  if (S_ISDIR(c.src_attributes.st_mode)) {
    error(0, 0, _("omitting directory %s"), quote_file(source));
    return false;
  }

  // Where the last destination of this run was absent, the next one is
  // expected to be absent too and is looked up only if it cannot be
  // created: a run into a new tree saves a look-up per file, a run over an
  // existing one loses nothing. Backups and -v need the look-up first, and
  // so does a source that is no regular file, whose open may wait for a
  // writer or a device while the destination would have been refused.
  c.dst_unexamined = !file->atomic && !file->out_of_reach && options->backup_type == no_backups &&
                     !options->verbose && S_ISREG(c.src_attributes.st_mode) &&
                     last_destination_absent;
  if (!c.dst_unexamined && !settle_destination(c)) {
    return false;
  }

  if (options->verbose && !file->atomic) {
    announce_copy(source, c.dst_name, backup_shown_name(c));
  }

  fill_result filled = create_and_fill(c);
  if (filled == fill_result::unsettled) {
    // Looked up now, the destination settles what went wrong: the second
    // try runs with it known.
    if (!settle_destination(c)) {
      return false;
    }
    filled = create_and_fill(c);
  }
  if (filled != fill_result::done) {
    restore_backup(c);
    return false;
  }

  if (file->in_place && file->identified) {
    set_add_file(options->created_destinations, c.dst_relative, file->identity);
  }
  return true;
}

}  // namespace

copy_state start_copy_state(const copy_request &request, new_file *file) {
  copy_state c;
  c.source = request.source;
  c.dst_name = request.dst_name;
  c.dst_dir = request.dst_dir;
  c.dst_relative = *request.dst_relative != '\0' ? request.dst_relative : ".";
  c.options = request.options;
  c.file = file;
  return c;
}

bool settle_destination(copy_state &c) {
  c.dst_unexamined = false;
  if (examine_file(c.dst_dir, c.dst_relative, &c.dst_attributes, link_follow::no) == 0) {
    c.dst_existed = true;
  } else if (errno != ENOENT) {
    error(0, errno, _("cannot stat %s"), quote_file(c.dst_name));
    return false;
  }
  last_destination_absent = !c.dst_existed;

  file_set *created = c.options->created_destinations;
  if (c.dst_existed) {
    if (same_file_refused(c)) {
      error(0, 0, _("%s and %s are the same file"), quote_file_n(0, c.source),
            quote_file_n(1, c.dst_name));
      return false;
    }
    if (S_ISDIR(c.dst_attributes.st_mode)) {
      error(0, 0, _("cannot overwrite directory %s with non-directory"), quote_file(c.dst_name));
      return false;
    }
    if (c.options->backup_type != numbered_backups &&
        set_has_file(created, c.dst_relative, c.dst_attributes)) {
      error(0, 0, _("will not overwrite just-created %s with %s"), quote_file_n(0, c.dst_name),
            quote_file_n(1, c.source));
      return false;
    }
    if (backup_would_destroy_source(c)) {
      report_backup_over_source(c);
      return false;
    }
    // An old set-id program must not stay runnable under a backup name or
    // through another link once install lets go of it.
    if (S_ISREG(c.dst_attributes.st_mode) &&
        (c.dst_attributes.st_mode & (S_ISUID | S_ISGID)) != 0) {
      c.file->old_set_id = true;
      c.file->old_identity = c.dst_attributes;
    }
    // --atomic leaves the old destination alone until it is replaced in
    // one step; the backup is made then.
    if (c.file->atomic) {
      c.file->replaces = true;
    } else if ((c.file->needs_name && !private_dir_ready(c)) || !clear_destination(c)) {
      return false;
    }
  }

  // Never write through a symbolic link that an earlier copy of this run
  // left at this name. (A destination that was absent is created
  // exclusively, which never follows a link that appears meanwhile.)
  if (created != nullptr && c.options->backup_type == no_backups && c.dst_existed &&
      S_ISLNK(c.dst_attributes.st_mode) &&
      set_has_file(created, c.dst_relative, c.dst_attributes)) {
    error(0, 0, _("will not copy %s through just-created symlink %s"), quote_file_n(0, c.source),
          quote_file_n(1, c.dst_name));
    return false;
  }

  last_destination_absent = !c.dst_existed;
  return true;
}

bool copy_file(const char *source, const char *dst_name, int dst_dir, const char *dst_relative,
               int nonexistent_dst, const copy_options *options, bool *copy_into_self,
               bool *rename_succeeded) {
  (void)nonexistent_dst;  // the destination is always examined
  (void)rename_succeeded;
  valid_options(options);
  if (copy_into_self != nullptr) {
    *copy_into_self = false;
  }
  new_file file;
  const copy_request request = {source, dst_name, dst_dir, dst_relative, options};
  if (!copy_one(request, &file)) {
    return false;
  }
  if (file.fd.close() != 0) {
    error(0, errno, _("failed to close %s"), quote_file(dst_name));
    // What the system could not write does not stay under the name.
    abandon_new_file(request, &file);
    return false;
  }
  enter_stage(&file, new_file_stage::complete, new_file_stage::committed);
  return true;
}

bool copy_file_handing_off(const copy_request &request, new_file *file) {
  valid_options(request.options);
  return copy_one(request, file);
}

void announce_copy(const char *source, const char *dst_name, const char *backup_name) {
  printf("%s -> %s", quote_file_n(0, source), quote_file_n(1, dst_name));
  if (backup_name != nullptr) {
    // TRANSLATORS: appended, with its leading space, to the verbose line
    // "'SOURCE' -> 'DEST'"; %s is the name of the backup.
    printf(_(" (backup: %s)"), quote_file(backup_name));
  }
  putchar('\n');
}
