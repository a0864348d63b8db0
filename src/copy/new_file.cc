// The new file of a copy: its exclusive creation, the data, times and
// private permissions, and its removal when it is not to stay.
//
// The rules of a new file's life. The destination's directory may belong to
// another user, who can then rename, remove and plant names in it at any
// moment; a sticky world-writable directory lets others plant names.
//
//  1. The file is created exclusively (O_EXCL, or O_TMPFILE without a name)
//     by the effective user with mode 0600 and the file-creation mask 0, so
//     that no other user can open it; an inherited default access list is
//     masked to nothing by that mode and replaced before the file is
//     complete.
//  2. Every step after the creation acts on the open descriptor; a name is
//     used only where no other user can change what it names: in the
//     private directory (private_dir.h), mode 0700, entered by descriptor.
//  3. Filling in place (the plain path): under the destination's name. Others
//     may see, rename or remove the name, but cannot open the file. A caught
//     signal removes it (or renames the old destination's backup back over
//     it); SIGKILL leaves a partial file of mode 0600 under the name (and
//     the old destination under its backup name).
//  4. Filling out of reach without a name (--atomic, or a new owner with
//     set-id bits, with no strip program): nobody else can reach it, and
//     whatever ends the process leaves nothing of it.
//  5. Filling out of reach with a name (the strip program needs one, or the
//     file system has no unnamed files): in the private directory under the
//     destination's final component. Only this user reaches it. A caught
//     signal removes it and the private directory; SIGKILL leaves the
//     private directory with the file, still reachable by this user only.
//  6. Complete: the data, the times of -p and the private mode are in. In
//     place, a signal leaves the file (its data is whole) and the owner and
//     mode are given through the descriptor; a new owner can open the file
//     from the owner change on, so a mode with set-id bits for another owner
//     is given out of reach. Out of reach, the strip program runs on the
//     name in the private directory, what it leaves there (a regular file,
//     found without following links) is the file from then on, and owner
//     and mode are given there; signals still undo it as in rules 4 and 5.
//  7. Committed: the file takes the destination's name by one link or
//     rename from out of reach, with its final owner and mode already set
//     (for --atomic after its data reached the disk). From then on it is
//     reachable as its mode says.
//  8. Abandoned: a file not to stay is removed by its name in the private
//     directory, or under the destination's name only while that still
//     names the created file.
#include "new_file.h"

#include <errno.h>
#include <error.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "copy_steps.h"
#include "diagnostics.h"
#include "fd_not_std.h"
#include "file_names.h"
#include "partial_file.h"
#include "permissions.h"
#include "private_dir.h"
#include "quote.h"
#include "timestamps.h"
#include "transfer.h"
#include "unique_fd.h"

namespace {

// Arms what a signal undoes from now on: the file at name relative to dir
// (none when name is null), then the backup of the old destination, if one
// was made.
void arm_undo(copy_state &c, int dir, const char *name) {
  new_file *f = c.file;
  f->undo = {dir, name, c.dst_dir, backup_relative_name(c), c.dst_relative};
  // Armed even with nothing to undo: the first arming sets the signal
  // dispositions up before any data is written.
  arm_partial_file(f->undo);
}

// The directory part of a relative name ("." when it has none).
std::string directory_part(const char *relative) {
  const char *base = final_component(relative);
  return base == relative ? std::string(".") : std::string(relative, base);
}

// Opens the source and checks that it is the file examined at the start.
// A destination not looked up yet must be settled before any failure is
// reported, so that every failure reads and leaves the destination as if it
// had been looked up at the start: that answers unsettled, printing
// nothing. Prints its own diagnostics.
fill_result open_source(copy_state &c, unique_fd *src, struct stat *src_open) {
  src->reset(open_not_std(c.source, O_RDONLY | O_CLOEXEC));
  bool opened = src->valid();
  bool queried = opened && fstat(src->get(), src_open) == 0;
  if (queried && same_inode(*src_open, c.src_attributes)) {
    return fill_result::done;
  }
  if (c.dst_unexamined) {
    return fill_result::unsettled;
  }
  if (!opened) {
    error(0, errno, _("cannot open %s for reading"), quote_file(c.source));
  } else if (!queried) {
    error(0, errno, _("cannot fstat %s"), quote_file(c.source));
  } else {
    error(0, 0, _("skipping file %s, as it was replaced while being copied"), quote_file(c.source));
  }
  return fill_result::failed;
}

// Creates the file under the destination's name (rules 1, 3). Returns the
// descriptor, or -1 with errno set.
int create_in_place(copy_state &c, mode_t bits) {
  // Armed before the file exists: a signal between the creation and the
  // arming would otherwise leave it behind.
  arm_undo(c, c.dst_dir, c.dst_relative);
  int fd = openat_not_std(c.dst_dir, c.dst_relative, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, bits);
  if (fd < 0) {
    arm_undo(c, -1, nullptr);
  } else {
    c.file->in_place = true;
  }
  return fd;
}

// Creates the file in the private directory under name (rules 1, 5).
int create_in_private(copy_state &c, int private_dir, const std::string &name, mode_t bits) {
  new_file *f = c.file;
  f->dir = private_dir;
  f->name = name;
  arm_undo(c, private_dir, f->name.c_str());
  int fd =
      openat_not_std(private_dir, f->name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, bits);
  if (fd < 0) {
    f->name.clear();
    arm_undo(c, -1, nullptr);
  }
  return fd;
}

// Creates the file where no other user can reach it (rules 1, 4, 5):
// without a name in the destination's directory when no later step needs
// one and the file system offers that, else in the private directory.
// Returns the descriptor, or -1 with errno set.
int create_out_of_reach(copy_state &c, mode_t bits) {
  new_file *f = c.file;
  const char *base = final_component(c.dst_relative);
  size_t base_length = final_component_length(base);
  if (base[base_length] == '/') {
    // A name with a trailing slash can only be a directory: refused as an
    // exclusive creation refuses it.
    errno = EISDIR;
    return -1;
  }
  if (!f->needs_name) {
    int fd = openat_not_std(c.dst_dir, directory_part(c.dst_relative).c_str(),
                            O_TMPFILE | O_WRONLY | O_CLOEXEC, bits);
    if (fd >= 0) {
      f->dir = c.dst_dir;
      f->name.clear();
      arm_undo(c, -1, nullptr);
      return fd;
    }
  }
  int private_dir = private_dir_for(c.dst_dir, c.dst_relative);
  if (private_dir < 0) {
    return -1;
  }
  // The destination's own final component, so that the strip program's
  // messages name the file as the user knows it; another name only when
  // an earlier operand left that one behind.
  int fd = create_in_private(c, private_dir, std::string(base, base_length), bits);
  for (int attempt = 0; fd < 0 && errno == EEXIST && attempt < 100; attempt++) {
    char letters[6];
    random_letters(letters, sizeof letters);
    std::string name(base, base_length < 200 ? base_length : 200);
    name += '.';
    name.append(letters, sizeof letters);
    fd = create_in_private(c, private_dir, name, bits);
  }
  return fd;
}

// Creates the new file as c.file asks. Prints its own diagnostics; a
// creation in place that fails before the destination was looked up
// answers unsettled instead.
fill_result create_new_file(copy_state &c) {
  mode_t bits = c.options->fixed.new_file_mode & 0777;
  new_file *f = c.file;
  int fd = f->atomic || f->out_of_reach ? create_out_of_reach(c, bits) : create_in_place(c, bits);
  if (fd < 0) {
    if (c.dst_unexamined) {
      return fill_result::unsettled;
    }
    report_creation_failure(c, errno);
    return fill_result::failed;
  }
  f->fd.reset(fd);
  f->stage = new_file_stage::filling;
  // The identity records the file for this run, checks a named file's
  // name before it is renamed, and tells a stripped file from another.
  f->identified = fstat(fd, &f->identity) == 0;
  return fill_result::done;
}

// Moves the data and applies the times and the private permissions.
// Prints its own diagnostics.
bool fill_new_file(copy_state &c, int src, const struct stat *src_open, transfer_buffer *buffer) {
  const copy_options *options = c.options;
  new_file *f = c.file;
  int dst = f->fd.get();
  if (!transfer_data(src, dst, c.source, c.dst_name, src_open,
                     f->identified ? &f->identity : nullptr, buffer)) {
    return false;
  }
  if (options->keep_times) {
    const struct timespec times[2] = {c.src_attributes.st_atim, c.src_attributes.st_mtim};
    if (set_times_at(dst, c.dst_dir, f->in_place ? c.dst_relative : nullptr, times, 0) != 0) {
      error(0, errno, _("preserving times for %s"), quote_file(c.dst_name));
      if (options->fixed.must_preserve) {
        return false;
      }
    }
  }
  mode_t mode = options->fixed.new_file_mode;
  int set = f->identified ? apply_new_file_permissions(c.dst_name, dst, mode, f->identity.st_mode)
                          : apply_permissions(c.dst_name, dst, mode);
  return set == 0;
}

// Removes a file whose data is not complete (rule 8). In place with a
// backup, the backup is renamed back over it instead (restore_backup).
void drop_incomplete(copy_state &c) {
  new_file *f = c.file;
  f->fd.reset();
  f->stage = new_file_stage::abandoned;
  if (f->in_place) {
    if (c.backup_name.empty()) {
      remove_new_file(c.dst_dir, c.dst_relative, f->identified ? &f->identity : nullptr);
      disarm_partial_file();
    }
    return;
  }
  if (!f->name.empty()) {
    unlinkat(f->dir, f->name.c_str(), 0);
    f->name.clear();
  }
  arm_undo(c, -1, nullptr);
}

}  // namespace

void report_creation_failure(const copy_state &c, int error_number) {
  if (error_number == EEXIST) {
    char link_text[1];
    if (readlinkat(c.dst_dir, c.dst_relative, link_text, sizeof link_text) >= 0) {
      error(0, 0, _("not writing through dangling symlink %s"), quote_file(c.dst_name));
      return;
    }
  }
  size_t name_length = strlen(c.dst_name);
  if (error_number == EISDIR && name_length != 0 && c.dst_name[name_length - 1] == '/') {
    error_number = ENOTDIR;
  }
  error(0, error_number, _("cannot create regular file %s"), quote_file(c.dst_name));
}

void remove_new_file(int dir, const char *name, const struct stat *identity) {
  struct stat now;
  if (identity != nullptr &&
      (fstatat(dir, name, &now, AT_SYMLINK_NOFOLLOW) != 0 || !same_inode(now, *identity))) {
    return;
  }
  unlinkat(dir, name, 0);
}

fill_result create_and_fill(copy_state &c) {
  reset_copy_report();
  unique_fd src;
  struct stat src_open;
  fill_result opened = open_source(c, &src, &src_open);
  if (opened != fill_result::done) {
    return opened;
  }
  fill_result created = create_new_file(c);
  if (created != fill_result::done) {
    return created;
  }
  transfer_buffer buffer;
  bool ok = fill_new_file(c, src.get(), &src_open, &buffer);
  if (src.close() != 0) {
    error(0, errno, _("failed to close %s"), quote_file(c.source));
    ok = false;
  }
  if (c.options->debug && !c.file->atomic) {
    print_copy_report();
  }
  buffer.release();
  if (!ok) {
    // Never leave a file whose data is incomplete.
    drop_incomplete(c);
    return fill_result::failed;
  }
  c.file->stage = new_file_stage::complete;
  // A file in place is whole now (rule 6); one out of reach stays armed
  // until it is committed or abandoned.
  if (c.file->in_place) {
    disarm_partial_file();
  }
  return fill_result::done;
}

int name_out_of_reach(const copy_state &c) {
  new_file *f = c.file;
  int private_dir = private_dir_for(c.dst_dir, c.dst_relative);
  if (private_dir < 0) {
    return -1;
  }
  const char *base = final_component(c.dst_relative);
  std::string name(base, final_component_length(base));
  int fd = f->fd.get();
  f->dir = private_dir;
  f->name = name;
  f->undo = {private_dir, f->name.c_str(), c.dst_dir, nullptr, nullptr};
  arm_partial_file(f->undo);
  if (linkat(fd, "", private_dir, name.c_str(), AT_EMPTY_PATH) == 0) {
    return 0;
  }
  // Linking through the descriptor itself needs a privilege; the
  // descriptor's alias does not.
  if (errno == EPERM || errno == ENOENT || errno == EINVAL) {
    char alias[64];
    snprintf(alias, sizeof alias, "/proc/self/fd/%d", fd);
    if (linkat(AT_FDCWD, alias, private_dir, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      return 0;
    }
  }
  f->name.clear();
  disarm_partial_file();
  return -1;
}

int open_new_file_again(new_file *file) {
  int fd = openat_not_std(file->dir, file->name.c_str(),
                          O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    return -1;
  }
  struct stat found;
  bool taken = fstat(fd, &found) == 0 && S_ISREG(found.st_mode) &&
               (!file->identified || same_inode(found, file->identity) ||
                (found.st_dev == file->identity.st_dev && found.st_nlink == 1));
  if (!taken) {
    close(fd);
    return -2;
  }
  file->fd.reset(fd);
  // The file that goes into place is the one found now.
  file->identity = found;
  file->identified = true;
  return 0;
}

int abandon_new_file(new_file *file, int dst_dir, const char *dst_relative) {
  file->fd.reset();
  file->stage = new_file_stage::abandoned;
  int result = 0;
  if (file->in_place) {
    result = unlinkat(dst_dir, *dst_relative != '\0' ? dst_relative : ".", 0);
  } else if (!file->name.empty()) {
    result = unlinkat(file->dir, file->name.c_str(), 0);
    if (result == 0 || errno == ENOENT) {
      file->name.clear();
      result = 0;
    }
  }
  int saved = errno;
  disarm_partial_file();
  errno = saved;
  return result;
}
