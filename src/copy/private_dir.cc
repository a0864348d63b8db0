// The private directories of one run, one per destination directory.
//
// A private directory is made with mkdirat and a random name, mode 0700
// (the file-creation mask is 0), then opened without following a link and
// checked on the descriptor. The owner of the destination's directory may
// rename anything into that name meanwhile (another run's private
// directory, or a directory of the effective user it found elsewhere), but
// cannot make one that is the effective user's, closed to everyone else,
// empty and born after the mkdirat began, so such a directory is the one
// made here: its identity is
// recorded, and its name is used again only while it still holds that
// identity. An access list inherited from the destination's directory is
// replaced by the mode, and its default list removed, so that nothing made
// in it later is open to anyone else. Caught signals are held off from the
// creation to the proof, so that a signal never leaves a directory made but
// not yet known to be this run's.
#include "private_dir.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "fd_not_std.h"
#include "file_names.h"
#include "partial_file.h"
#include "permissions.h"
#include "unique_fd.h"

namespace {

constexpr char name_prefix[] = ".melvane-";
constexpr int name_letters = 6;

// Every member is initialised, so that the slots are set up when the
// program is loaded and no code runs for them at start-up.
struct private_slot {
  // The destination's directory this slot serves.
  dev_t for_dev = 0;
  ino_t for_ino = 0;
  // The directory the private directory's name is in: the destination's,
  // or $TMPDIR or /tmp.
  int parent = -1;
  private_dir_site site = private_dir_site::elsewhere;
  int beside_error = 0;
  // The private directory, once made and shown to be this run's, and its
  // identity then; -1 before.
  int fd = -1;
  dev_t dev = 0;
  ino_t ino = 0;
  char name[sizeof name_prefix + name_letters] = {};
};

// A run has one destination directory in every form of install; a few
// slots cover callers that use more.
constexpr int slot_count = 4;
private_slot slots[slot_count];
// Slots in use; the handler reads only these, and only those with fd set.
volatile sig_atomic_t used = 0;
bool exit_registered = false;

uint64_t *letter_state() {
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

// The destination's directory as a descriptor of its own: dst_dir itself
// (duplicated) when dst_relative has no directory part, else that part
// opened relative to it. Opened once: its identity is asked of this very
// descriptor.
int open_parent(int dst_dir, const char *dst_relative) {
  const char *base = final_component(dst_relative);
  if (base == dst_relative) {
    if (dst_dir == AT_FDCWD) {
      return openat_not_std(AT_FDCWD, ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    }
    return fcntl(dst_dir, F_DUPFD_CLOEXEC, 3);
  }
  std::string part(dst_relative, static_cast<size_t>(base - dst_relative));
  return openat_not_std(dst_dir, part.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
}

// File systems of another system's tradition, whose owners and modes are
// fixed by mount options: FAT and exFAT.
bool keeps_no_modes(int fd) {
  struct statfs fs;
  return fstatfs(fd, &fs) == 0 && (fs.f_type == 0x4d44 || fs.f_type == 0x2011bab0);
}

// Whether the directory dir (a path-only descriptor) is append-only: a
// directory made there could never be removed again.
bool append_only(int dir) {
  unique_fd readable(openat_not_std(dir, ".", O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC));
  int flags = 0;
  return readable.valid() && ioctl(readable.get(), FS_IOC_GETFLAGS, &flags) == 0 &&
         (flags & FS_APPEND_FL) != 0;
}

// Errors of mkdirat that the plain path does not meet: the directory is at
// its link limit, refuses new subdirectories, or has room for a file's
// entry but not for a directory's blocks.
bool no_subdirectory_here(int error_number) {
  return error_number == EMLINK || error_number == EPERM || error_number == EDQUOT ||
         error_number == ENOSPC;
}

// The directory of install's own where a private directory goes when the
// destination's directory cannot hold one: $TMPDIR when it is absolute,
// else /tmp. Its name goes to *shown.
int open_temporary_parent(std::string *shown) {
  const char *tmpdir = getenv("TMPDIR");
  if (tmpdir != nullptr && tmpdir[0] == '/') {
    int fd = openat_not_std(AT_FDCWD, tmpdir, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
      *shown = tmpdir;
      return fd;
    }
  }
  *shown = "/tmp";
  return openat_not_std(AT_FDCWD, "/tmp", O_PATH | O_DIRECTORY | O_CLOEXEC);
}

// The records getdents64 fills a buffer with (struct linux_dirent64): the
// record's length at byte 16, the name from byte 19 on. Read by hand so
// that the signal handler can list a directory too.
unsigned short record_length(const char *record) {
  unsigned short length;
  memcpy(&length, record + 16, sizeof length);
  return length;
}
const char *record_name(const char *record) {
  return record + 19;
}
bool is_dot_or_dot_dot(const char *name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// Whether the directory open as fd has no entry but "." and "..".
bool has_no_entries(int fd) {
  alignas(8) char buffer[1024];
  for (;;) {
    long n = syscall(SYS_getdents64, fd, buffer, sizeof buffer);
    if (n <= 0) {
      lseek(fd, 0, SEEK_SET);
      return n == 0;
    }
    for (long offset = 0; offset < n; offset += record_length(buffer + offset)) {
      if (!is_dot_or_dot_dot(record_name(buffer + offset))) {
        lseek(fd, 0, SEEK_SET);
        return false;
      }
    }
  }
}

// Whether a directory born at born (its birth time) was made no earlier
// than since, taken right before the mkdirat: a directory that existed
// before (another of this user's, or another run's private directory) is
// not the one made. File systems that keep no birth time pass; one that
// keeps whole seconds is compared by the second. since comes from the
// coarse clock that stamps files, so that this run's own directory always
// passes; a directory made within that same tick before it passes too, and
// only the other proofs refuse it.
bool born_since(const struct statx &st, const struct timespec &since) {
  if ((st.stx_mask & STATX_BTIME) == 0) {
    return true;
  }
  const struct statx_timestamp &born = st.stx_btime;
  if (born.tv_sec != since.tv_sec) {
    return born.tv_sec > since.tv_sec;
  }
  return born.tv_nsec == 0 || born.tv_nsec >= static_cast<uint32_t>(since.tv_nsec);
}

// What the directory just opened as fd is, when it is not the one made
// since the time since.
private_refusal judge_made(int fd, const struct statx &st, const struct timespec &since) {
  if (!S_ISDIR(st.stx_mode)) {
    return private_refusal::replaced;
  }
  // A file system that keeps no owners and modes shows the same for every
  // directory, and has no set-id files to protect.
  bool fixed = keeps_no_modes(fd);
  if (!fixed && st.stx_uid != geteuid()) {
    return private_refusal::other_owner;
  }
  if (!fixed && (st.stx_mode & 07777) != S_IRWXU) {
    return private_refusal::open_to_others;
  }
  // Two links, one on file systems that count no subdirectories.
  if (st.stx_nlink > 2 || !has_no_entries(fd)) {
    return private_refusal::not_empty;
  }
  if (!fixed && !born_since(st, since)) {
    return private_refusal::replaced;
  }
  return private_refusal::none;
}

// What make_private did: made the directory and showed it to be this
// run's; failed with errno set; or refused what it opened.
enum class making { made, failed, refused };

// Makes a private directory in s.parent and checks it. When refused,
// *refused says why (errno EEXIST).
making make_private(private_slot &s, private_refusal *refused) {
  int made = -1;
  struct timespec since {};
  for (int attempt = 0; attempt < 100; attempt++) {
    memcpy(s.name, name_prefix, sizeof name_prefix - 1);
    random_letters(s.name + sizeof name_prefix - 1, name_letters);
    s.name[sizeof s.name - 1] = '\0';
    block_fatal_signals();
    // The clock file systems stamp new files with.
    clock_gettime(CLOCK_REALTIME_COARSE, &since);
    made = mkdirat(s.parent, s.name, S_IRWXU);
    if (made == 0 || errno != EEXIST) {
      break;
    }
    unblock_fatal_signals();
  }
  if (made != 0) {
    int saved = errno;
    unblock_fatal_signals();
    errno = saved;
    return making::failed;
  }
  unique_fd fd(openat_not_std(s.parent, s.name,
                              O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct statx st;
  if (!fd.valid()) {
    // A link or another file in the name: nothing of this run's to open.
    int saved = errno;
    unblock_fatal_signals();
    if (saved == ELOOP || saved == ENOTDIR) {
      *refused = private_refusal::replaced;
      errno = EEXIST;
      return making::refused;
    }
    errno = saved;
    return making::failed;
  }
  *refused = statx(fd.get(), "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME, &st) == 0
                 ? judge_made(fd.get(), st, since)
                 : private_refusal::replaced;
  if (*refused != private_refusal::none) {
    // Whatever is there is not known to be ours: it stays.
    unblock_fatal_signals();
    errno = EEXIST;
    return making::refused;
  }
  s.dev = makedev(st.stx_dev_major, st.stx_dev_minor);
  s.ino = st.stx_ino;
  __atomic_signal_fence(__ATOMIC_SEQ_CST);
  s.fd = fd.release();
  unblock_fatal_signals();
  // Nothing made in it may inherit another user's access: the mode
  // replaces the access list, and the default list goes.
  apply_permissions_quietly("", s.fd, S_IRWXU);
  remove_default_acl(s.fd);
  return making::made;
}

// Removes the private directory of s by its name, while that name still
// holds it. Async-signal-safe.
void remove_slot_dir(const private_slot &s) {
  struct stat now;
  if (fstatat(s.parent, s.name, &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == s.dev &&
      now.st_ino == s.ino) {
    unlinkat(s.parent, s.name, AT_REMOVEDIR);
  }
}

void remove_slot(private_slot &s) {
  if (s.fd >= 0) {
    empty_private_dir(s.fd);
    remove_slot_dir(s);
    close(s.fd);
    s.fd = -1;
  }
}

// Removes the entries of the directory open as fd (not path-only),
// entering subdirectories without following links, depth levels deep.
// Async-signal-safe: raw directory reads into a buffer on the stack.
void empty_directory(int fd, int depth) {
  alignas(8) char buffer[2048];
  // Removing entries while reading may skip some: read again until a pass
  // finds nothing left to remove.
  for (int pass = 0; pass < 16; pass++) {
    bool removed = false;
    lseek(fd, 0, SEEK_SET);
    long n;
    while ((n = syscall(SYS_getdents64, fd, buffer, sizeof buffer)) > 0) {
      for (long offset = 0; offset < n;) {
        const char *name = record_name(buffer + offset);
        offset += record_length(buffer + offset);
        if (is_dot_or_dot_dot(name)) {
          continue;
        }
        if (unlinkat(fd, name, 0) == 0) {
          removed = true;
          continue;
        }
        if (errno != EISDIR || depth == 0) {
          continue;
        }
        int sub = openat(fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (sub >= 0) {
          empty_directory(sub, depth - 1);
          close(sub);
        }
        if (unlinkat(fd, name, AT_REMOVEDIR) == 0) {
          removed = true;
        }
      }
    }
    if (!removed) {
      break;
    }
  }
  lseek(fd, 0, SEEK_SET);
}

}  // namespace

void random_letters(char *out, int count) {
  static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  uint64_t *state = letter_state();
  for (int i = 0; i < count; i++) {
    *state = *state * 6364136223846793005u + 1442695040888963407u;
    out[i] = letters[(*state >> 33) % (sizeof letters - 1)];
  }
}

int private_dir_for(int dst_dir, const char *dst_relative, private_dir *out) {
  *out = private_dir{};
  // The destination's directory is asked for its identity through the very
  // descriptor that is kept for a new slot: dst_dir itself when the name
  // has no directory part (one call for a file of a known directory), else
  // that part opened once.
  const char *base = final_component(dst_relative);
  bool own_descriptor = base != dst_relative || dst_dir == AT_FDCWD;
  unique_fd parent(own_descriptor ? open_parent(dst_dir, dst_relative) : -1);
  struct stat dir_status;
  if (own_descriptor ? !parent.valid() || fstat(parent.get(), &dir_status) != 0
                     : fstat(dst_dir, &dir_status) != 0) {
    return -1;
  }
  for (int i = 0; i < used; i++) {
    if (slots[i].for_dev == dir_status.st_dev && slots[i].for_ino == dir_status.st_ino &&
        slots[i].fd >= 0) {
      out->fd = slots[i].fd;
      out->site = slots[i].site;
      out->beside_error = slots[i].beside_error;
      return 0;
    }
  }
  int index = used < slot_count ? static_cast<int>(used) : slot_count - 1;
  private_slot &s = slots[index];
  if (index == used) {
    s.parent = -1;
    s.fd = -1;
    __atomic_signal_fence(__ATOMIC_SEQ_CST);
    used = used + 1;
  } else {
    // Every slot is taken: the last one gives way.
    remove_slot(s);
    close_keeping_errno(s.parent);
    s.parent = -1;
  }
  if (!exit_registered) {
    exit_registered = atexit(remove_private_dirs) == 0;
  }
  if (!own_descriptor) {
    parent.reset(open_parent(dst_dir, dst_relative));
    if (!parent.valid()) {
      return -1;
    }
  }
  s.for_dev = dir_status.st_dev;
  s.for_ino = dir_status.st_ino;
  s.site = private_dir_site::beside;
  s.beside_error = 0;
  std::string shown;
  making result;
  if (append_only(parent.get())) {
    result = making::failed;
    errno = EPERM;
  } else {
    s.parent = parent.release();
    result = make_private(s, &out->refused);
    if (result == making::refused) {
      out->name.assign(dst_relative, static_cast<size_t>(base - dst_relative));
      out->name += s.name;
      return -1;
    }
  }
  if (result != making::made && no_subdirectory_here(errno)) {
    // Out of reach elsewhere: the file is copied into place from there.
    int saved = errno;
    close_keeping_errno(s.parent);
    s.parent = open_temporary_parent(&shown);
    s.site = private_dir_site::elsewhere;
    s.beside_error = saved;
    if (s.parent < 0) {
      errno = saved;
      return -1;
    }
    result = make_private(s, &out->refused);
    if (result == making::refused) {
      out->name = shown + "/" + s.name;
      return -1;
    }
    if (result != making::made) {
      errno = saved;
    }
  }
  if (result != making::made) {
    return -1;
  }
  out->fd = s.fd;
  out->site = s.site;
  out->beside_error = s.beside_error;
  return 0;
}

void empty_private_dir(int fd) {
  empty_directory(fd, 32);
}

void remove_private_dirs() {
  for (int i = 0; i < used; i++) {
    remove_slot(slots[i]);
  }
}

void remove_private_dirs_from_handler() {
  for (int i = 0; i < used; i++) {
    if (slots[i].fd >= 0) {
      empty_private_dir(slots[i].fd);
      remove_slot_dir(slots[i]);
    }
  }
}
