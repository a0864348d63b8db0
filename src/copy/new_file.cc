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
//     Where the destination's directory can hold no private directory, the
//     private directory is under $TMPDIR or /tmp, and the complete file is
//     copied from there into a new file beside the destination (unnamed, or
//     created exclusively in place) before its owner and mode are given.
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
//  8. Abandoned: a file not to stay is removed with everything its private
//     directory holds (what the strip program left there included, entered
//     through the directory's descriptor and never through a link), or under
//     the destination's name only while that still names the created file.
//  9. Each transition checks the stage it starts from (enter_stage), and the
//     one that ends a stage disarms what a signal would undo of it. The
//     handler's copy of the file's names is built in one place
//     (arm_new_file) and owns its texts.
#include "new_file.h"

#include <errno.h>
#include <error.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "checks.h"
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
  new_file *f = c.file;
  // Armed before the file exists: a signal between the creation and the
  // arming would otherwise leave it behind.
  f->in_place = true;
  arm_new_file(c);
  int fd = openat_not_std(c.dst_dir, c.dst_relative, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, bits);
  if (fd < 0) {
    f->in_place = false;
    arm_new_file(c);
  }
  return fd;
}

// Creates the file in the private directory under name (rules 1, 5).
int create_in_private(copy_state &c, const private_dir &place, const std::string &name,
                      mode_t bits) {
  new_file *f = c.file;
  f->dir = place.fd;
  f->site = place.site;
  f->name = name;
  arm_new_file(c);
  int fd = openat_not_std(place.fd, f->name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, bits);
  if (fd < 0) {
    f->name.clear();
    arm_new_file(c);
  }
  return fd;
}

// Reports a private directory that was refused, naming what was found.
void report_refusal(const copy_request &request, const private_dir &place) {
  std::string shown = place.name;
  if (shown[0] != '/') {
    // Relative to the destination's directory: shown as the destination is.
    size_t full_length = strlen(request.dst_name);
    size_t tail_length = strlen(request.dst_relative);
    if (tail_length <= full_length) {
      shown.insert(0, request.dst_name, full_length - tail_length);
    }
  }
  const char *quoted = quote_file(shown.c_str());
  switch (place.refused) {
    case private_refusal::replaced:
      error(0, 0, _("refusing to use %s: another file took the place of the directory made there"),
            quoted);
      break;
    case private_refusal::other_owner:
      error(0, 0, _("refusing to use %s: the directory there belongs to another user"), quoted);
      break;
    case private_refusal::open_to_others:
      error(0, 0, _("refusing to use %s: the directory there is open to other users"), quoted);
      break;
    case private_refusal::not_empty:
    case private_refusal::none:
      error(0, 0, _("refusing to use %s: the directory there is not empty"), quoted);
      break;
  }
}

// The private directory for c's destination, as private_dir_for gives it;
// a directory found there and refused is reported here.
int open_private_dir(const copy_state &c, private_dir *place) {
  int result = private_dir_for(c.dst_dir, c.dst_relative, place);
  if (result != 0 && place->refused != private_refusal::none) {
    const copy_request request = {c.source, c.dst_name, c.dst_dir, c.dst_relative, c.options};
    report_refusal(request, *place);
  }
  return result;
}

// What create_out_of_reach did: made the file; failed with errno set; or
// refused the private directory after a message about it.
enum class creation { made, failed, refused };

// Creates the file where no other user can reach it (rules 1, 4, 5):
// without a name in the destination's directory when no later step needs
// one and the file system offers that, else in the private directory.
// Sets *fd to the descriptor, or to -1 when not made.
creation create_out_of_reach(copy_state &c, mode_t bits, int *fd) {
  new_file *f = c.file;
  *fd = -1;
  const char *base = final_component(c.dst_relative);
  size_t base_length = final_component_length(base);
  if (base[base_length] == '/') {
    // A name with a trailing slash can only be a directory: refused as an
    // exclusive creation refuses it.
    errno = EISDIR;
    return creation::failed;
  }
  if (!f->needs_name) {
    *fd = openat_not_std(c.dst_dir, directory_part(c.dst_relative).c_str(),
                         O_TMPFILE | O_WRONLY | O_CLOEXEC, bits);
    if (*fd >= 0) {
      f->dir = c.dst_dir;
      f->name.clear();
      arm_new_file(c);
      return creation::made;
    }
  }
  private_dir place;
  if (open_private_dir(c, &place) != 0) {
    return place.refused != private_refusal::none ? creation::refused : creation::failed;
  }
  // The destination's own final component, so that the strip program's
  // messages name the file as the user knows it; another name only when
  // an earlier operand left that one behind.
  *fd = create_in_private(c, place, std::string(base, base_length), bits);
  for (int attempt = 0; *fd < 0 && errno == EEXIST && attempt < 100; attempt++) {
    char letters[6];
    random_letters(letters, sizeof letters);
    std::string name(base, base_length < 200 ? base_length : 200);
    name += '.';
    name.append(letters, sizeof letters);
    *fd = create_in_private(c, place, name, bits);
  }
  return *fd >= 0 ? creation::made : creation::failed;
}

// Creates the new file as c.file asks. Prints its own diagnostics; a
// creation in place that fails before the destination was looked up
// answers unsettled instead.
fill_result create_new_file(copy_state &c) {
  mode_t bits = c.options->fixed.new_file_mode & 0777;
  new_file *f = c.file;
  int fd = -1;
  if (f->atomic || f->out_of_reach) {
    if (create_out_of_reach(c, bits, &fd) == creation::refused) {
      return fill_result::failed;
    }
  } else {
    fd = create_in_place(c, bits);
  }
  if (fd < 0) {
    if (c.dst_unexamined) {
      return fill_result::unsettled;
    }
    report_creation_failure(c, errno);
    return fill_result::failed;
  }
  f->fd.reset(fd);
  enter_stage(f, new_file_stage::planned, new_file_stage::filling);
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
  // Only a file made right in the destination's directory, not one in a
  // directory below it or in the private directory, is known to have
  // inherited nothing.
  bool made_in_dst_dir = (f->in_place || (f->name.empty() && f->dir == c.dst_dir)) &&
                         final_component(c.dst_relative) == c.dst_relative;
  int set = f->identified ? apply_new_file_permissions(c.dst_name, dst, mode, f->identity.st_mode,
                                                       f->dir_gives_no_acl && made_in_dst_dir)
                          : apply_permissions(c.dst_name, dst, mode);
  return set == 0;
}

// Removes what a file out of reach left: everything its private
// directory holds. Nothing for an unnamed file. Returns 0, or -1 with errno
// set when the file's name could not be removed.
int empty_place_of(new_file *f) {
  if (f->name.empty()) {
    return 0;
  }
  int removed = unlinkat(f->dir, f->name.c_str(), 0);
  int saved = errno;
  empty_private_dir(f->dir);
  struct stat st;
  bool gone = fstatat(f->dir, f->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0;
  f->name.clear();
  if (removed == 0 || gone) {
    return 0;
  }
  errno = saved;
  return -1;
}

// Removes a file whose data is not complete (rule 8). In place with a
// backup, the backup is renamed back over it instead (restore_backup).
void drop_incomplete(copy_state &c) {
  new_file *f = c.file;
  f->fd.reset();
  if (f->in_place) {
    if (c.file->backup_name.empty()) {
      remove_new_file(c.dst_dir, c.dst_relative, f->identified ? &f->identity : nullptr);
      enter_stage(f, new_file_stage::filling, new_file_stage::abandoned);
    } else {
      // Still armed: the backup goes back over it (restore_backup).
      f->stage = new_file_stage::abandoned;
    }
    return;
  }
  empty_place_of(f);
  // What stays armed is the backup, until restore_backup puts it back.
  f->stage = new_file_stage::abandoned;
  if (f->backup_name.empty()) {
    disarm_partial_file();
  } else {
    arm_new_file(c);
  }
}

}  // namespace

void enter_stage(new_file *file, new_file_stage expected, new_file_stage next) {
  if (file->stage != expected) {
    fprintf(stderr, "new file in stage %d, expected %d\n", static_cast<int>(file->stage),
            static_cast<int>(expected));
    abort();
  }
  file->stage = next;
  if (next == new_file_stage::committed || next == new_file_stage::abandoned ||
      (next == new_file_stage::complete && file->in_place)) {
    // In place and complete, the file's data is whole (rule 6); committed
    // or abandoned, it needs no undo.
    disarm_partial_file();
  }
}

void arm_new_file(const copy_state &c) {
  const new_file *f = c.file;
  int file_dir = -1;
  const char *file_name = nullptr;
  if (f->in_place) {
    file_dir = c.dst_dir;
    file_name = c.dst_relative;
  } else if (!f->name.empty()) {
    file_dir = f->dir;
    file_name = f->name.c_str();
  }
  // Armed even with nothing to undo: the first arming sets the signal
  // dispositions up before any data is written.
  arm_partial_file(file_dir, file_name, c.dst_dir, backup_relative_name(c), c.dst_relative);
}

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
  if (identity == nullptr || fstatat(dir, name, &now, AT_SYMLINK_NOFOLLOW) != 0 ||
      !same_inode(now, *identity)) {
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
  // A file in place is whole now and disarmed (rule 6); one out of reach
  // stays armed until it is committed or abandoned.
  enter_stage(c.file, new_file_stage::filling, new_file_stage::complete);
  return fill_result::done;
}

naming name_out_of_reach(const copy_state &c) {
  new_file *f = c.file;
  private_dir place;
  if (open_private_dir(c, &place) != 0) {
    return place.refused != private_refusal::none ? naming::refused : naming::failed;
  }
  if (place.site != private_dir_site::beside) {
    // Only a name beside the destination can be renamed over it.
    errno = place.beside_error;
    return naming::failed;
  }
  const char *base = final_component(c.dst_relative);
  std::string name(base, final_component_length(base));
  int fd = f->fd.get();
  f->dir = place.fd;
  f->name = name;
  arm_new_file(c);
  if (link_descriptor(fd, place.fd, name.c_str()) == 0) {
    return naming::named;
  }
  int saved = errno;
  f->name.clear();
  f->dir = c.dst_dir;
  arm_new_file(c);
  errno = saved;
  return naming::failed;
}

reopening open_new_file_again(new_file *file) {
  MELVANE_CHECK(file->stage == new_file_stage::complete, "only a complete file is opened again");
  int fd = openat_not_std(file->dir, file->name.c_str(),
                          O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    return reopening::unopened;
  }
  struct stat found;
  bool taken = fstat(fd, &found) == 0 && S_ISREG(found.st_mode) &&
               (!file->identified || same_inode(found, file->identity) ||
                (found.st_dev == file->identity.st_dev && found.st_nlink == 1));
  if (!taken) {
    close(fd);
    return reopening::foreign;
  }
  file->fd.reset(fd);
  // The file that goes into place is the one found now.
  file->identity = found;
  file->identified = true;
  return reopening::taken;
}

bool bring_beside_destination(const copy_request &request, new_file *file) {
  MELVANE_CHECK(file->stage == new_file_stage::complete, "only a complete file is moved");
  if (file->site == private_dir_site::beside || file->name.empty()) {
    return true;
  }
  copy_state c = start_copy_state(request, file);
  struct stat src_open;
  if (fstat(file->fd.get(), &src_open) != 0) {
    error(0, errno, _("cannot fstat %s"), quote_file(c.dst_name));
    return false;
  }
  // The stripped file is read through a descriptor of its own; the new one
  // is made as a copy makes it, unnamed where the file system offers that.
  unique_fd stripped(std::move(file->fd));
  mode_t bits = c.options->fixed.new_file_mode & 0777;
  int fd = openat_not_std(c.dst_dir, directory_part(c.dst_relative).c_str(),
                          O_TMPFILE | O_WRONLY | O_CLOEXEC, bits);
  empty_place_of(file);
  if (fd >= 0) {
    file->dir = c.dst_dir;
    arm_new_file(c);
  } else {
    fd = create_in_place(c, bits);
    if (fd < 0) {
      report_creation_failure(c, errno);
      enter_stage(file, new_file_stage::complete, new_file_stage::abandoned);
      return false;
    }
  }
  file->fd.reset(fd);
  file->identified = fstat(fd, &file->identity) == 0;
  transfer_buffer buffer;
  bool ok = transfer_data(stripped.get(), fd, c.dst_name, c.dst_name, &src_open,
                          file->identified ? &file->identity : nullptr, &buffer) &&
            apply_permissions(c.dst_name, fd, c.options->fixed.new_file_mode) == 0;
  buffer.release();
  if (!ok) {
    abandon_new_file(request, file);
    return false;
  }
  if (file->in_place) {
    // Whole now under the destination's name (rule 6).
    disarm_partial_file();
  }
  return true;
}

int abandon_new_file(const copy_request &request, new_file *file) {
  MELVANE_CHECK(file->stage == new_file_stage::filling || file->stage == new_file_stage::complete,
                "only a file being filled or complete is abandoned");
  file->fd.reset();
  int result = 0;
  if (file->in_place) {
    // Only while the name still holds the file made: whatever took its
    // place is not install's to remove.
    const char *relative = *request.dst_relative != '\0' ? request.dst_relative : ".";
    remove_new_file(request.dst_dir, relative, file->identified ? &file->identity : nullptr);
  } else {
    result = empty_place_of(file);
  }
  int saved = errno;
  enter_stage(file, file->stage, new_file_stage::abandoned);
  errno = saved;
  return result;
}

bool private_dir_ready(const copy_state &c) {
  private_dir place;
  if (private_dir_for(c.dst_dir, c.dst_relative, &place) == 0) {
    return true;
  }
  if (place.refused != private_refusal::none) {
    const copy_request request = {c.source, c.dst_name, c.dst_dir, c.dst_relative, c.options};
    report_refusal(request, place);
  } else {
    error(0, errno, _("cannot create regular file %s"), quote_file(c.dst_name));
  }
  return false;
}
