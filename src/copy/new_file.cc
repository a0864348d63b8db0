// The new file of a copy: its exclusive creation under the destination's
// name or a temporary one, the data, times and permissions, and its removal
// when the copy fails.
#include <errno.h>
#include <error.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "copy_steps.h"
#include "diagnostics.h"
#include "fd_not_std.h"
#include "file_names.h"
#include "partial_file.h"
#include "permissions.h"
#include "quote.h"
#include "timestamps.h"
#include "transfer.h"
#include "unique_fd.h"

namespace {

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
  for (int attempt = 0; attempt < 1000; attempt++) {
    std::string &name = c.handoff->temp_relative;
    next_temp_name(name, directory, base, keep);
    // Armed before the file exists: a signal between the creation and the
    // arming would otherwise leave it behind.
    arm_partial_file(c.dst_dir, name.c_str(), nullptr);
    int fd = openat_not_std(c.dst_dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, bits);
    if (fd >= 0) {
      return fd;
    }
    disarm_partial_file();
    if (!another_temp_name(&keep)) {
      return -1;
    }
  }
  errno = EEXIST;
  return -1;
}

// Creates the destination itself exclusively with mode bits. Returns the
// descriptor, or -1 with errno set.
int create_destination(const copy_state &c, mode_t bits) {
  // Armed before the file exists: a signal between the creation and the
  // arming would otherwise leave it behind (with a backup, the backup is
  // renamed back over the name instead).
  arm_partial_file(c.dst_dir, c.dst_relative,
                   c.backup_name.empty() ? nullptr : c.backup_name.c_str() + c.backup_relative);
  int fd = openat_not_std(c.dst_dir, c.dst_relative, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, bits);
  // With a backup the handler stays armed until the backup is back.
  if (fd < 0 && c.backup_name.empty()) {
    disarm_partial_file();
  }
  return fd;
}

}  // namespace

void next_temp_name(std::string &name, const std::string &directory, const char *base,
                    size_t keep) {
  uint64_t *state = temp_state();
  name = directory;
  name += '.';
  name.append(base, keep);
  name += ".melvane-";
  for (int i = 0; i < 6; i++) {
    name += temp_letter(state);
  }
}

bool another_temp_name(size_t *keep) {
  if (errno == ENAMETOOLONG && *keep > 1) {
    *keep = *keep > 239 ? 239 : *keep / 2;
    return true;
  }
  return errno == EEXIST;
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

// Creates the destination exclusively, moves the data and applies times and
// permissions. Prints its own diagnostics.
bool create_and_fill(copy_state &c) {
  const copy_options *options = c.options;
  reset_copy_report();

  // A destination that was not looked up is settled first wherever this
  // copy fails before its new file exists, so that every failure reads and
  // leaves the destination as if it had been looked up at the start.
  auto settle_late = [&c] { return !c.dst_unexamined || settle_destination(c); };

  unique_fd src(open_not_std(c.source, O_RDONLY | O_CLOEXEC));
  if (!src.valid() && c.dst_unexamined) {
    if (!settle_destination(c)) {
      return false;
    }
    src.reset(open_not_std(c.source, O_RDONLY | O_CLOEXEC));
  }
  if (!src.valid()) {
    error(0, errno, _("cannot open %s for reading"), quote_file(c.source));
    return false;
  }
  struct stat src_open;
  if (fstat(src.get(), &src_open) != 0) {
    int fstat_error = errno;
    if (settle_late()) {
      error(0, fstat_error, _("cannot fstat %s"), quote_file(c.source));
    }
    return false;
  }
  if (!same_inode(src_open, c.src_attributes)) {
    if (settle_late()) {
      error(0, 0, _("skipping file %s, as it was replaced while being copied"),
            quote_file(c.source));
    }
    return false;
  }

  mode_t bits = options->fixed.new_file_mode & 07777;
  unique_fd dst;
  if (c.staged) {
    if (c.handoff->may_be_unnamed && !c.handoff->replaces) {
      dst.reset(create_unnamed(c, bits & 0777));
    }
    if (!dst.valid()) {
      dst.reset(create_temporary(c, bits & 0777));
    }
  } else {
    dst.reset(create_destination(c, bits & 0777));
    if (!dst.valid() && c.dst_unexamined) {
      if (!settle_destination(c)) {
        return false;
      }
      dst.reset(create_destination(c, bits & 0777));
    }
  }
  if (!dst.valid()) {
    int open_error = errno;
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
  bool ok = transfer_data(src.get(), dst.get(), c.source, c.dst_name, &src_open,
                          h->identified ? &h->identity : nullptr, &buffer);
  if (ok) {
    if (options->keep_times) {
      const struct timespec times[2] = {c.src_attributes.st_atim, c.src_attributes.st_mtim};
      if (set_times_at(dst.get(), c.dst_dir, created_name(c), times, 0) != 0) {
        error(0, errno, _("preserving times for %s"), quote_file(c.dst_name));
        if (options->fixed.must_preserve) {
          ok = false;
        }
      }
    }
    if (ok) {
      int set = h->identified
                    ? apply_new_file_permissions(c.dst_name, dst.get(),
                                                 options->fixed.new_file_mode, h->identity.st_mode)
                    : apply_permissions(c.dst_name, dst.get(), options->fixed.new_file_mode);
      ok = set == 0;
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
