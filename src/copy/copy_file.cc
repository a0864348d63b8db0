// Copying one file: examination of source and destination, the refusals that
// protect data, backup or removal of the old destination, exclusive creation
// of the new one, the data, times and permissions, and the restoration of the
// backup when the copy fails.
#include <errno.h>
#include <error.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <type_traits>

#include "copy.h"
#include "created_set.h"
#include "diagnostics.h"
#include "fd_not_std.h"
#include "file_names.h"
#include "partial_file.h"
#include "permissions.h"
#include "quote.h"
#include "timestamps.h"
#include "transfer.h"
#include "unique_fd.h"
#include "xalloc.h"

namespace {

// The device behind standard input, when it is a character device of minor
// number 0: other minor numbers of its major number then stand for the open
// descriptors of the same number.
enum class stdin_identity_state { unknown, usable, unusable };
stdin_identity_state stdin_identity = stdin_identity_state::unknown;
dev_t stdin_device;

bool same_inode(const struct stat &a, const struct stat &b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// One copy: the names and what the checks found out.
struct copy_state {
  const char *source;
  const char *dst_name;  // full destination name, for messages
  int dst_dir;
  const char *dst_relative;  // relative to dst_dir; "." stands for an empty one
  const copy_options *options;
  struct stat src_attributes;
  struct stat dst_attributes;
  bool dst_existed = false;
  std::string backup_name;     // as shown in messages; empty: no backup made
  size_t backup_relative = 0;  // where the name relative to dst_dir starts
  copy_handoff *handoff;       // where the new file goes to the caller
  bool staged = false;         // built under a temporary name
  bool created = false;        // the new file was created
};

// The name relative to dst_dir that the new file is created under.
// Null for an unnamed staged file.
const char *created_name(const copy_state &c) {
  if (c.staged && c.handoff->unnamed) {
    return nullptr;
  }
  return c.staged ? c.handoff->temp_relative.c_str() : c.dst_relative;
}

// The directory part of a relative name ("" when it has none).
std::string directory_part(const char *relative) {
  return std::string(relative, static_cast<size_t>(final_component(relative) - relative));
}

// Creates a staged copy of a new destination as an unnamed file of the
// destination's directory: nothing of it can outlive the process, whatever
// ends it. Returns -1 where the file system does not offer that.
int create_unnamed(const copy_state &c, mode_t bits) {
  std::string directory = directory_part(c.dst_relative);
  int fd = openat_not_std(c.dst_dir, directory.empty() ? "." : directory.c_str(),
                          O_TMPFILE | O_WRONLY | O_CLOEXEC, bits);
  if (fd >= 0) {
    c.handoff->unnamed = true;
    c.handoff->temp_relative = directory;
  }
  return fd;
}

// Letters and digits of temporary names; the sequence only has to differ
// from one attempt to the next, since each name is created exclusively.
char temp_letter(uint64_t *state) {
  static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  *state = *state * 6364136223846793005u + 1442695040888963407u;
  return letters[(*state >> 33) % (sizeof letters - 1)];
}

// The state of the letter sequence, seeded once per process.
uint64_t *temp_state() {
  static uint64_t state = 0;
  if (state == 0) {
    if (getrandom(&state, sizeof state, GRND_NONBLOCK) != sizeof state) {
      struct timespec now;
      clock_gettime(CLOCK_REALTIME, &now);
      state = static_cast<uint64_t>(now.tv_nsec) ^ (static_cast<uint64_t>(getpid()) << 32);
    }
    state |= 1;
  }
  return &state;
}

// Creates the staged copy's temporary ".NAME.melvane-XXXXXX" next to the
// destination, exclusively with mode bits; NAME is cut shorter while the
// system finds the name too long. Returns the descriptor, or -1 with errno.
int create_temporary(const copy_state &c, mode_t bits) {
  const char *base = final_component(c.dst_relative);
  std::string directory(c.dst_relative, static_cast<size_t>(base - c.dst_relative));
  size_t keep = final_component_length(base);
  uint64_t *state = temp_state();
  for (int attempt = 0; attempt < 1000; attempt++) {
    std::string &name = c.handoff->temp_relative;
    name = directory;
    name += '.';
    name.append(base, keep);
    name += ".melvane-";
    for (int i = 0; i < 6; i++) {
      name += temp_letter(state);
    }
    // Armed before the file exists: a signal between the creation and the
    // arming would otherwise leave it behind.
    arm_partial_file(c.dst_dir, name.c_str(), nullptr);
    int fd = openat_not_std(c.dst_dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, bits);
    if (fd >= 0) {
      return fd;
    }
    disarm_partial_file();
    if (errno == ENAMETOOLONG && keep > 1) {
      keep = keep > 239 ? 239 : keep / 2;
    } else if (errno != EEXIST) {
      return -1;
    }
  }
  errno = EEXIST;
  return -1;
}

// Removes the new file at name relative to dir unless something else has
// taken its place.
void remove_new_file(int dir, const char *name, const struct stat *identity) {
  struct stat now;
  if (identity != nullptr &&
      (fstatat(dir, name, &now, AT_SYMLINK_NOFOLLOW) != 0 || !same_inode(now, *identity))) {
    return;
  }
  unlinkat(dir, name, 0);
}

// Whether copying over the existing destination would destroy the source
// because both names lead to the same file.
bool same_file_refused(const copy_state &c) {
  const struct stat &src = c.src_attributes;
  const struct stat &dst = c.dst_attributes;
  if (!same_inode(src, dst)) {
    // One symbolic link named as both source and destination: removing the
    // destination would take the source away before it is read.
    struct stat src_link;
    return S_ISLNK(dst.st_mode) && examine_file(AT_FDCWD, c.source, &src_link, false) == 0 &&
           same_inode(src_link, dst) &&
           same_entry_name(AT_FDCWD, c.source, c.dst_dir, c.dst_relative);
  }
  struct stat dst_link;
  struct stat src_link;
  if (examine_file(c.dst_dir, c.dst_relative, &dst_link, false) != 0 ||
      examine_file(AT_FDCWD, c.source, &src_link, false) != 0) {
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

// Whether the simple backup name is the very file that the source, a
// symbolic link, leads to: renaming the destination onto that name would
// destroy the source while its name still looks unrelated.
bool backup_replaces_link_target(const copy_state &c) {
  struct stat src_link;
  if (examine_file(AT_FDCWD, c.source, &src_link, false) != 0 || !S_ISLNK(src_link.st_mode)) {
    return false;
  }
  if (backup_suffix == nullptr) {
    choose_backup_suffix(nullptr);
  }
  char *backup = append_suffix_at(c.dst_relative, strlen(c.dst_relative), backup_suffix);
  struct stat backup_attributes;
  bool replaces = fstatat(c.dst_dir, backup, &backup_attributes, AT_SYMLINK_NOFOLLOW) == 0 &&
                  same_inode(backup_attributes, c.src_attributes);
  free(backup);
  return replaces;
}

// Creates the destination exclusively, moves the data and applies times and
// permissions. Prints its own diagnostics.
bool create_and_fill(copy_state &c) {
  const copy_options *options = c.options;
  reset_copy_report();

  unique_fd src(open_not_std(c.source, O_RDONLY | O_CLOEXEC));
  if (!src.valid()) {
    error(0, errno, _("cannot open %s for reading"), quote_file(c.source));
    return false;
  }
  struct stat src_open;
  if (fstat(src.get(), &src_open) != 0) {
    error(0, errno, _("cannot fstat %s"), quote_file(c.source));
    return false;
  }
  if (!same_inode(src_open, c.src_attributes)) {
    error(0, 0, _("skipping file %s, as it was replaced while being copied"), quote_file(c.source));
    return false;
  }

  mode_t bits = options->new_file_mode & 07777;
  unique_fd dst;
  if (c.staged) {
    if (c.handoff->may_be_unnamed && !c.handoff->replaces) {
      dst.reset(create_unnamed(c, bits & 0777));
    }
    if (!dst.valid()) {
      dst.reset(create_temporary(c, bits & 0777));
    }
  } else {
    // Armed before the file exists: a signal between the creation and the
    // arming would otherwise leave it behind (with a backup, the backup is
    // renamed back over the name instead).
    arm_partial_file(c.dst_dir, c.dst_relative,
                     c.backup_name.empty() ? nullptr : c.backup_name.c_str() + c.backup_relative);
    dst.reset(openat_not_std(c.dst_dir, c.dst_relative, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                             bits & 0777));
  }
  if (!dst.valid()) {
    int open_error = errno;
    // With a backup the handler stays armed until the backup is back.
    if (c.backup_name.empty()) {
      disarm_partial_file();
    }
    if (open_error == EEXIST && !c.staged) {
      char link_text[1];
      if (readlinkat(c.dst_dir, c.dst_relative, link_text, sizeof link_text) >= 0) {
        error(0, 0, _("not writing through dangling symlink %s"), quote_file(c.dst_name));
        return false;
      }
    }
    size_t name_length = strlen(c.dst_name);
    if (open_error == EISDIR && name_length != 0 && c.dst_name[name_length - 1] == '/') {
      open_error = ENOTDIR;
    }
    error(0, open_error, _("cannot create regular file %s"), quote_file(c.dst_name));
    return false;
  }

  c.created = true;
  copy_handoff *h = c.handoff;
  // The identity records the file for this run, checks a staged file's name
  // before it is renamed, and tells a stripped file from a planted one.
  h->identified = fstat(dst.get(), &h->identity) == 0;

  transfer_buffer buffer;
  bool ok = transfer_data(src.get(), dst.get(), c.source, c.dst_name, &src_open, options, &buffer);
  if (ok) {
    if (options->keep_times) {
      const struct timespec times[2] = {c.src_attributes.st_atim, c.src_attributes.st_mtim};
      if (set_times_at(dst.get(), c.dst_dir, created_name(c), times, 0) != 0) {
        error(0, errno, _("preserving times for %s"), quote_file(c.dst_name));
        if (options->must_preserve) {
          ok = false;
        }
      }
    }
    if (ok && apply_permissions(c.dst_name, dst.get(), options->new_file_mode) != 0) {
      ok = false;
    }
  }

  if (src.close() != 0) {
    error(0, errno, _("failed to close %s"), quote_file(c.source));
    ok = false;
  }
  if (options->debug && !c.staged) {
    print_copy_report();
  }
  buffer.release();
  if (!ok) {
    // Never leave a file whose data is incomplete: a staged one is removed,
    // a new one under the real name is removed or replaced by its backup.
    dst.reset();
    if (c.staged || c.backup_name.empty()) {
      if (created_name(c) != nullptr) {
        remove_new_file(c.dst_dir, created_name(c), h->identified ? &h->identity : nullptr);
      }
      disarm_partial_file();
    }
    return false;
  }
  // A staged file stays armed until it is in place or discarded.
  if (!c.staged) {
    disarm_partial_file();
  }
  h->fd = std::move(dst);
  return true;
}

// After a failed copy, moves the backup back to the destination name.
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
    const copy_handoff *h = c.handoff;
    if (c.created)
      remove_new_file(c.dst_dir, c.dst_relative, h->identified ? &h->identity : nullptr);
    return;
  }
  if (c.options->verbose) {
    printf(_("%s -> %s (unbackup)\n"), quote_file_n(0, c.backup_name.c_str()),
           quote_file_n(1, c.dst_name));
  }
}

// Remembers the backup name that make_backup returned (and frees it) in the
// form of messages: the directory part of the full name, then the backup
// name relative to the destination directory.
void keep_backup_name(copy_state &c, char *backup) {
  size_t full_length = strlen(c.dst_name);
  size_t tail_length = strlen(c.dst_relative);
  size_t prefix = tail_length <= full_length && *c.dst_relative != '\0' ? full_length - tail_length
                                                                        : full_length;
  c.backup_name.assign(c.dst_name, prefix);
  c.backup_relative = prefix;
  c.backup_name += backup;
  free(backup);
}

// Whether a backup of the existing destination would destroy the source.
bool backup_refused(const copy_state &c) {
  if (c.options->backup_type != numbered_backups &&
      (backup_would_destroy_source(final_component(c.source), &c.src_attributes, c.dst_dir,
                                   c.dst_relative) ||
       backup_replaces_link_target(c))) {
    error(0, 0, _("backing up %s might destroy source;  %s not copied"),
          quote_file_n(0, c.dst_name), quote_file_n(1, c.source));
    return true;
  }
  return false;
}

// Saves the existing destination by a backup or removes it, so that the new
// file can be created exclusively.
// Reports a backup that was not made: refused because its shortened name
// is the source itself, or failed with error_number.
void report_backup_failure(const copy_state &c, bool spared, int error_number) {
  if (spared) {
    error(0, 0, _("backing up %s might destroy source;  %s not copied"),
          quote_file_n(0, c.dst_name), quote_file_n(1, c.source));
  } else {
    error(0, error_number, _("cannot backup %s"), quote_file(c.dst_name));
  }
}

bool clear_destination(copy_state &c) {
  const copy_options *options = c.options;
  if (options->backup_type != no_backups) {
    if (backup_refused(c)) {
      return false;
    }
    // From the moment the old file is under its backup name a signal puts it
    // back; no signal may come between the rename and the arming.
    block_fatal_signals();
    bool spared = false;
    char *backup =
        make_backup(c.dst_dir, c.dst_relative, options->backup_type, &c.src_attributes, &spared);
    int backup_error = errno;
    if (backup != nullptr) {
      keep_backup_name(c, backup);
      arm_partial_file(c.dst_dir, c.dst_relative, c.backup_name.c_str() + c.backup_relative);
    }
    unblock_fatal_signals();
    if (backup == nullptr && (spared || backup_error != ENOENT)) {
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

bool copy_one(const char *source, const char *dst_name, int dst_dir, const char *dst_relative,
              const copy_options *options, copy_handoff *handoff) {
  copy_state c;
  c.source = source;
  c.dst_name = dst_name;
  c.dst_dir = dst_dir;
  c.dst_relative = *dst_relative != '\0' ? dst_relative : ".";
  c.options = options;
  c.handoff = handoff;
  c.staged = handoff->stage;

  if (examine_file(AT_FDCWD, source, &c.src_attributes, true) != 0) {
    error(0, errno, _("cannot stat %s"), quote_file(source));
    return false;
  }
  if (S_ISDIR(c.src_attributes.st_mode)) {
    error(0, 0, _("omitting directory %s"), quote_file(source));
    return false;
  }

  if (examine_file(dst_dir, c.dst_relative, &c.dst_attributes, false) == 0) {
    c.dst_existed = true;
  } else if (errno != ENOENT) {
    error(0, errno, _("cannot stat %s"), quote_file(dst_name));
    return false;
  }

  file_set *created = options->created_destinations;
  if (c.dst_existed) {
    if (same_file_refused(c)) {
      error(0, 0, _("%s and %s are the same file"), quote_file_n(0, source),
            quote_file_n(1, dst_name));
      return false;
    }
    if (S_ISDIR(c.dst_attributes.st_mode)) {
      error(0, 0, _("cannot overwrite directory %s with non-directory"), quote_file(dst_name));
      return false;
    }
    if (options->backup_type != numbered_backups &&
        set_has_file(created, c.dst_relative, c.dst_attributes)) {
      error(0, 0, _("will not overwrite just-created %s with %s"), quote_file_n(0, dst_name),
            quote_file_n(1, source));
      return false;
    }
    // A staged copy leaves the old destination alone until it is replaced
    // in one step; the backup is made then.
    if (c.staged) {
      handoff->replaces = true;
      if (options->backup_type != no_backups && backup_refused(c)) {
        return false;
      }
    } else if (!clear_destination(c)) {
      return false;
    }
  }

  // Never write through a symbolic link that an earlier copy of this run
  // left at this name. (A destination that was absent is created
  // exclusively, which never follows a link that appears meanwhile.)
  if (created != nullptr && options->backup_type == no_backups && c.dst_existed &&
      S_ISLNK(c.dst_attributes.st_mode) &&
      set_has_file(created, c.dst_relative, c.dst_attributes)) {
    error(0, 0, _("will not copy %s through just-created symlink %s"), quote_file_n(0, source),
          quote_file_n(1, dst_name));
    return false;
  }

  if (options->verbose && !c.staged) {
    announce_copy(source, dst_name, c.backup_name.empty() ? nullptr : c.backup_name.c_str());
  }

  if (!create_and_fill(c)) {
    restore_backup(c);
    return false;
  }

  if (created != nullptr && !c.staged && handoff->identified) {
    set_add_file(created, c.dst_relative, handoff->identity);
  }
  return true;
}

}  // namespace

void set_copy_defaults(copy_options *options) {
  memset(options, 0, sizeof *options);
}

void create_destination_set(copy_options *options) {
  options->created_destinations = create_file_set(created_destinations_initial_size);
}

void valid_options(const copy_options *options) {
  // The stored bits as an unsigned number, whatever the enumeration allows.
  std::underlying_type_t<backup_type> stored;
  memcpy(&stored, &options->backup_type, sizeof stored);
  unsigned int raw_backup_type = static_cast<unsigned int>(stored);
  struct check {
    bool holds;
    const char *condition;
  };
  const check checks[] = {
      {raw_backup_type <= numbered_backups, "backup_type <= numbered_backups"},
      {options->sparse_mode == SPARSE_NEVER || options->sparse_mode == SPARSE_AUTO ||
           options->sparse_mode == SPARSE_ALWAYS,
       "valid sparse_mode"},
      {options->reflink_mode == REFLINK_NEVER || options->reflink_mode == REFLINK_AUTO ||
           options->reflink_mode == REFLINK_ALWAYS,
       "valid reflink_mode"},
      {!(options->hard_link && options->symbolic_link), "!(hard_link && symbolic_link)"},
      {!(options->reflink_mode == REFLINK_ALWAYS && options->sparse_mode != SPARSE_AUTO),
       "!(reflink_mode == REFLINK_ALWAYS && sparse_mode != SPARSE_AUTO)"},
  };
  for (const check &c : checks) {
    if (!c.holds) {
      fflush(stdout);
      fprintf(stderr, "%s: internal error: copy options: check '%s' failed\n",
              program_invocation_name, c.condition);
      abort();
    }
  }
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
  copy_handoff handoff;
  if (!copy_one(source, dst_name, dst_dir, dst_relative, options, &handoff)) {
    return false;
  }
  if (handoff.fd.close() != 0) {
    error(0, errno, _("failed to close %s"), quote_file(dst_name));
    // What the system could not write does not stay under the name.
    unlinkat(dst_dir, *dst_relative != '\0' ? dst_relative : ".", 0);
    return false;
  }
  return true;
}

bool copy_file_handing_off(const char *source, const char *dst_name, int dst_dir,
                           const char *dst_relative, const copy_options *options,
                           copy_handoff *handoff) {
  valid_options(options);
  return copy_one(source, dst_name, dst_dir, dst_relative, options, handoff);
}

int examine_file(int dir_fd, const char *name, struct stat *attributes, bool follow) {
  if (fstatat(dir_fd, name, attributes, follow ? 0 : AT_SYMLINK_NOFOLLOW) != 0) {
    return -1;
  }
  if (!follow || !S_ISCHR(attributes->st_mode)) {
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

void announce_copy(const char *source, const char *dst_name, const char *backup_name) {
  printf("%s -> %s", quote_file_n(0, source), quote_file_n(1, dst_name));
  if (backup_name != nullptr) {
    printf(_(" (backup: %s)"), quote_file(backup_name));
  }
  putchar('\n');
}

bool backup_would_destroy_source(const char *source_base, const struct stat *source_attributes,
                                 int dst_dir, const char *dst_relative) {
  if (backup_suffix == nullptr) {
    choose_backup_suffix(nullptr);
  }
  const char *dst_base = final_component(dst_relative);
  size_t source_length = strlen(source_base);
  size_t dst_length = strlen(dst_base);
  size_t suffix_length = strlen(backup_suffix);
  if (source_length != dst_length + suffix_length ||
      memcmp(source_base, dst_base, dst_length) != 0 ||
      memcmp(source_base + dst_length, backup_suffix, suffix_length) != 0) {
    return false;
  }
  char *backup = append_suffix_at(dst_relative, strlen(dst_relative), backup_suffix);
  struct stat backup_attributes;
  bool destroys = fstatat(dst_dir, backup, &backup_attributes, 0) == 0 &&
                  same_inode(backup_attributes, *source_attributes);
  free(backup);
  return destroys;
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
    char *backup = make_backup_of(c.dst_dir, c.dst_relative, temp, options->backup_type,
                                  &c.src_attributes, &spared);
    if (backup != nullptr) {
      keep_backup_name(c, backup);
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
  char *backup =
      make_backup(c.dst_dir, c.dst_relative, options->backup_type, &c.src_attributes, &spared);
  if (backup == nullptr && (spared || errno != ENOENT)) {
    report_backup_failure(c, spared, errno);
    return false;
  }
  if (backup != nullptr) {
    keep_backup_name(c, backup);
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
  uint64_t *state = temp_state();
  for (int attempt = 0; attempt < 1000; attempt++) {
    std::string &name = h->temp_relative;
    name = directory;
    name += '.';
    name.append(base, keep);
    name += ".melvane-";
    for (int i = 0; i < 6; i++) {
      name += temp_letter(state);
    }
    arm_partial_file(c.dst_dir, name.c_str(), nullptr);
    if (link_as(name.c_str()) == 0) {
      h->unnamed = false;
      h->replaces = true;
      return 0;
    }
    disarm_partial_file();
    if (errno == ENAMETOOLONG && keep > 1) {
      keep = keep > 239 ? 239 : keep / 2;
    } else if (errno != EEXIST) {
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
  copy_state c;
  c.source = source;
  c.dst_name = dst_name;
  c.dst_dir = dst_dir;
  c.dst_relative = *dst_relative != '\0' ? dst_relative : ".";
  c.options = options;
  c.handoff = handoff;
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
