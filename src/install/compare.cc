#include "compare.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "buffered_copy.h"
#include "fd_not_std.h"
#include "options.h"
#include "unique_fd.h"
#include "xalloc.h"

namespace {

constexpr size_t compare_block_size = 4096;

// The two blocks compared, allocated by the first comparison and reused by
// every later one of the run. Not static storage: a run that compares
// nothing does not take (and fault in) their pages.
char *source_block;
char *dest_block;

constexpr mode_t all_mode_bits = 07777;

// True when id is the owner (or group) installing gives: requested, or when
// that is -1, the real id that real_id reports.
template <typename Id>
bool is_expected_id(Id id, Id requested, Id (*real_id)()) {
  if (requested == static_cast<Id>(-1)) {
    errno = 0;
    requested = real_id();
    if (requested == static_cast<Id>(-1) && errno != 0) {
      return false;
    }
  }
  return id == requested;
}

}  // namespace

ssize_t read_full_block(int fd, char *buffer, size_t size) {
  size_t total = 0;
  while (total < size) {
    ssize_t n = read_retrying(fd, buffer + total, size - total);
    if (n < 0) {
      return -1;
    }
    if (n == 0) {
      break;
    }
    total += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(total);
}

bool same_contents(int source_fd, int dest_fd) {
  if (source_block == nullptr) {
    source_block = static_cast<char *>(xmalloc(2 * compare_block_size));
    dest_block = source_block + compare_block_size;
  }
  for (;;) {
    // A failed read is no end of file: contents not read are not known to
    // be the same, and the copy then reports the error.
    ssize_t n = read_full_block(source_fd, source_block, compare_block_size);
    if (n < 0) {
      return false;
    }
    if (n == 0) {
      return true;
    }
    if (read_full_block(dest_fd, dest_block, compare_block_size) != n ||
        memcmp(source_block, dest_block, static_cast<size_t>(n)) != 0) {
      return false;
    }
  }
}

bool destination_up_to_date(const char *source, int dst_dir, const char *dst_relative,
                            const install_settings &settings, unique_fd *compared) {
  if (has_special_bits(settings.file_mode)) {
    return false;
  }
  struct stat src_st, dst_st;
  // A first look by name spares opening anything that is no regular file
  // (the open of a device is the device's own business).
  if (lstat(source, &src_st) != 0 ||
      fstatat(dst_dir, dst_relative, &dst_st, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISREG(src_st.st_mode) || !S_ISREG(dst_st.st_mode)) {
    return false;
  }
  // From here on every answer comes from the files opened: the names may
  // be changed by others meanwhile. Neither open follows a link or waits
  // for the other end of a FIFO put in place of a file.
  constexpr int read_flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  unique_fd source_fd(open_not_std(source, read_flags));
  if (!source_fd.valid() || fstat(source_fd.get(), &src_st) != 0) {
    return false;
  }
  unique_fd dest_fd(openat_not_std(dst_dir, dst_relative, read_flags));
  if (!dest_fd.valid() || fstat(dest_fd.get(), &dst_st) != 0) {
    return false;
  }
  if (!S_ISREG(src_st.st_mode) || !S_ISREG(dst_st.st_mode)) {
    return false;
  }
  if (has_special_bits(src_st.st_mode | dst_st.st_mode)) {
    return false;
  }
  if (src_st.st_size != dst_st.st_size) {
    return false;
  }
  if ((dst_st.st_mode & all_mode_bits) != settings.file_mode) {
    return false;
  }
  // A destination with further hard links may be up to date too: it
  // already has exactly the owner, group and mode that installing gives,
  // and the steps that follow act on this very file, so they change
  // nothing of it, wherever else it is linked.
  if (!is_expected_id(dst_st.st_uid, settings.target_uid, getuid) ||
      !is_expected_id(dst_st.st_gid, settings.target_gid, getgid)) {
    return false;
  }
  if (!same_contents(source_fd.get(), dest_fd.get())) {
    return false;
  }
  *compared = std::move(dest_fd);
  return true;
}
