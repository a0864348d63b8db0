#include "install_file.h"

#include <errno.h>
#include <error.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "backup.h"
#include "compare.h"
#include "copy_file.h"
#include "diagnostics.h"
#include "directories.h"
#include "fd_not_std.h"
#include "file_names.h"
#include "manifest.h"
#include "new_file.h"
#include "options.h"
#include "partial_file.h"
#include "permissions.h"
#include "quote.h"
#include "staged_commit.h"
#include "strip_program.h"
#include "timestamps.h"
#include "unique_fd.h"

namespace {

// The new file install_one asks the copy for: built out of reach when the
// strip program must run on it, or when a new owner gets a mode with set-id
// bits (that owner could otherwise open the file between the owner change
// and the mode change, and its writes would then carry the bits).
new_file plan_new_file(const install_settings &settings) {
  new_file file;
  file.atomic = settings.atomic_replace;
  file.needs_name = settings.do_strip;
  bool new_owner =
      settings.target_uid != static_cast<uid_t>(-1) && settings.target_uid != geteuid();
  file.out_of_reach =
      settings.do_strip || (new_owner && (settings.file_mode & (S_ISUID | S_ISGID)) != 0);
  return file;
}

// The first step that needs a file that is missing reports it.
void report_missing(const char *dst_name, const install_settings &settings, bool set_times,
                    int error_number) {
  if (set_times) {
    error(0, error_number, _("cannot set timestamps for %s"), quote_file(dst_name));
  } else if (settings.target_uid != static_cast<uid_t>(-1) ||
             settings.target_gid != static_cast<gid_t>(-1)) {
    error(0, error_number, _("cannot change ownership of %s"), quote_file(dst_name));
  } else {
    error(0, error_number, _("cannot change permissions of %s"), quote_file(dst_name));
  }
}

// Runs the strip program on the new file in the private directory and
// takes what it leaves there as the file. On failure removes it, and
// whatever else the strip program left there (ending the program when that
// fails), and returns false.
bool strip_new_file(const copy_request &request, new_file *file, const install_settings &settings,
                    bool set_times) {
  file->fd.reset();
  if (!strip_file(settings.strip, file->dir, file->name.c_str())) {
    if (abandon_new_file(request, file) != 0) {
      error(EXIT_FAILURE, errno, _("cannot unlink %s"), quote_file(request.dst_name));
    }
    return false;
  }
  reopening found = open_new_file_again(file);
  if (found == reopening::taken) {
    return true;
  }
  if (found == reopening::foreign) {
    error(0, 0, _("the strip program left no regular file of its own in place of %s"),
          quote_file(request.dst_name));
  } else {
    report_missing(request.dst_name, settings, set_times, errno);
  }
  abandon_new_file(request, file);
  return false;
}

// How the final mode is given: a stripped file may carry an access list
// the strip program gave it, which the mode must replace whole.
enum class mode_change { plain, replacing_acl };

// The times of -p (when set_times), then owner and group, then the mode,
// through the open descriptor fd. Owner before mode: a change of owner may
// clear set-user-id and set-group-id bits. Prints its own diagnostics.
bool apply_attributes(int fd, const char *dst_name, const struct stat &source_status,
                      bool set_times, const install_settings &settings, mode_change how) {
  if (set_times) {
    const struct timespec times[2] = {source_status.st_atim, source_status.st_mtim};
    if (set_times_at(fd, AT_FDCWD, nullptr, times, 0) != 0) {
      error(0, errno, _("cannot set timestamps for %s"), quote_file(dst_name));
      return false;
    }
  }
  if ((settings.target_uid != static_cast<uid_t>(-1) ||
       settings.target_gid != static_cast<gid_t>(-1)) &&
      change_owner_of_descriptor(fd, settings.target_uid, settings.target_gid) != 0) {
    error(0, errno, _("cannot change ownership of %s"), quote_file(dst_name));
    return false;
  }
  int changed = how == mode_change::replacing_acl
                    ? replace_mode_of_descriptor(fd, settings.file_mode)
                    : change_mode_of_descriptor(fd, settings.file_mode);
  if (changed != 0) {
    error(0, errno, _("cannot change permissions of %s"), quote_file(dst_name));
    return false;
  }
  return true;
}

// Whether installing would replace the manifest, which it then refuses
// with a message: the new file would take the manifest's name (or another
// name of the manifest's file), or the old destination would be moved to a
// simple backup name that the manifest has (that rename replaces whatever
// has the name; a numbered backup never replaces anything).
bool manifest_in_the_way(const char *source, const char *dst_name, int dst_dir,
                         const char *dst_relative, const copy_options *copy,
                         const install_settings &settings) {
  if (settings.record == nullptr) {
    return false;
  }
  if (is_manifest_file(settings.record, dst_dir, dst_relative)) {
    error(0, 0, _("will not overwrite manifest %s with %s"), quote_file_n(0, dst_name),
          quote_file_n(1, source));
    return true;
  }
  if (copy->backup_type != simple_backups && copy->backup_type != numbered_existing_backups) {
    return false;
  }
  struct stat destination;
  std::string backup = std::string(dst_relative) + chosen_backup_suffix();
  if (fstatat(dst_dir, *dst_relative != '\0' ? dst_relative : ".", &destination,
              AT_SYMLINK_NOFOLLOW) != 0 ||
      !is_manifest_file(settings.record, dst_dir, backup.c_str())) {
    return false;
  }
  std::string backup_name = std::string(dst_name) + chosen_backup_suffix();
  error(0, 0, _("will not overwrite manifest %s with %s"), quote_file_n(0, backup_name.c_str()),
        quote_file_n(1, dst_name));
  return true;
}

// The manifest entries of an operand that copies, written when the
// operand ends, whichever way: first the backup that holds the old
// destination by then (also after a failure), then the file, only when
// installed() said so.
struct operand_entries {
  manifest *record;
  const new_file *file;
  const char *dst_name;
  bool succeeded = false;
  ~operand_entries() {
    if (!file->backup_name.empty()) {
      record_in_manifest(record, manifest_kind::backup, file->backup_name.c_str());
    }
    if (succeeded) {
      record_in_manifest(record, manifest_kind::file, dst_name);
    }
  }
  // The operand's result, remembered for the entries.
  bool installed(bool ok) {
    succeeded = ok;
    return ok;
  }
};

}  // namespace

bool install_one(const char *source, const char *dst_name, int dst_dir, const char *dst_relative,
                 const copy_options *copy, const install_settings &settings,
                 bool dir_gives_no_acl) {
  if (manifest_in_the_way(source, dst_name, dst_dir, dst_relative, copy, settings)) {
    return false;
  }
  struct stat source_status;
  if (copy->keep_times && stat(source, &source_status) != 0) {
    error(0, errno, _("cannot stat %s"), quote_file(source));
    return false;
  }
  // For a regular source without stripping the copy carries the times over.
  bool set_times = copy->keep_times && (settings.do_strip || !S_ISREG(source_status.st_mode));

  unique_fd compared;
  if (settings.compare_first &&
      destination_up_to_date(source, dst_dir, dst_relative, settings, &compared)) {
    // Nothing is copied; owner and mode go to the very file compared, never
    // to what its name holds by now.
    bool ok = apply_attributes(compared.get(), dst_name, source_status, set_times, settings,
                               mode_change::plain);
    if (compared.close() != 0 && ok) {
      error(0, errno, _("failed to close %s"), quote_file(dst_name));
      ok = false;
    }
    if (ok) {
      record_in_manifest(settings.record, manifest_kind::file, dst_name);
    }
    return ok;
  }

  const copy_request request = {source, dst_name, dst_dir, dst_relative, copy};
  new_file file = plan_new_file(settings);
  operand_entries entries{settings.record, &file, dst_name};
  file.dir_gives_no_acl = dir_gives_no_acl;
  if (!copy_file_handing_off(request, &file)) {
    return false;
  }
  if (settings.do_strip && !strip_new_file(request, &file, settings, set_times)) {
    return false;
  }
  if (!bring_beside_destination(request, &file)) {
    return false;
  }
  bool ok = apply_attributes(file.fd.get(), dst_name, source_status, set_times, settings,
                             settings.do_strip ? mode_change::replacing_acl : mode_change::plain);
  if (!ok && file.atomic) {
    // The old destination stays as it was.
    abandon_new_file(request, &file);
    return false;
  }
  // Otherwise a file whose attributes failed takes its place with the
  // private mode, as it would had it been built in place.
  return entries.installed(commit_new_file(request, &file) && ok);
}

bool install_into_dir(const char *source, const char *dir_name, const copy_options *copy,
                      const install_settings &settings, bool may_create, int *dir_fd) {
  joined_name destination = join_dir_and_name(dir_name, final_component(source));
  const char *dst_name = destination.text.c_str();
  const char *dst_relative = dst_name + destination.name_offset;
  if (*dir_fd == -1) {
    if (!may_create) {
      return false;
    }
    int made;
    size_t last;
    if (!create_leading_dirs(source, destination.text.data(), copy, settings.record,
                             return_to_start::always, &made, &last)) {
      return false;
    }
    if (made < 0) {
      // A child process made the directories: only the name leads there.
      made = openat_not_std(AT_FDCWD, dir_name, O_PATH | O_DIRECTORY | O_CLOEXEC);
      if (made < 0) {
        error(0, errno, _("cannot open %s"), quote_file(dst_name));
        return false;
      }
    }
    *dir_fd = made;
  }
  // The directory of every operand of the run, asked once whether it passes
  // an access list on; the descriptor stays open for the whole run.
  static int asked_dir = -1;
  static bool gives_no_acl = false;
  if (*dir_fd != asked_dir) {
    asked_dir = *dir_fd;
    gives_no_acl = directory_gives_no_acl(*dir_fd);
  }
  return install_one(source, dst_name, *dir_fd, dst_relative, copy, settings, gives_no_acl);
}

bool install_single(const char *source, char *destination, const copy_options *copy,
                    const install_settings &settings, bool make_leading) {
  int dir = AT_FDCWD;
  const char *relative = destination;
  if (make_leading) {
    int made;
    size_t last;
    if (!create_leading_dirs(source, destination, copy, settings.record,
                             return_to_start::when_relative, &made, &last)) {
      return false;
    }
    if (made >= 0) {
      dir = made;
      relative = destination + last;
    }
  } else {
    const char *base = final_component(destination);
    if (base != destination) {
      // The destination's directory is resolved once; every step then works
      // relative to it. Where it cannot be opened, the whole name is used,
      // so that the copy reports what is wrong with it.
      std::string parent(destination, static_cast<size_t>(base - destination));
      int fd = openat_not_std(AT_FDCWD, parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      if (fd >= 0) {
        dir = fd;
        relative = base;
      }
    }
  }
  unique_fd owned(dir == AT_FDCWD ? -1 : dir);
  return install_one(source, destination, dir, relative, copy, settings);
}
