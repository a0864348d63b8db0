// The private directories of one run, one per destination directory.
//
// A private directory is made with mkdirat and a random name in the
// destination's directory, mode 0700 (the file-creation mask is 0), then
// opened without following a link and checked on the descriptor: another
// user who owns the destination's directory may swap the name, but cannot
// make a directory that is the effective user's and closed to everyone
// else. Everything later goes through the descriptor. The slots are written
// before the directory exists, so that a signal handler that runs at any
// moment finds every directory this run may have made.
#include "private_dir.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "fd_not_std.h"
#include "file_names.h"
#include "unique_fd.h"

namespace {

constexpr char name_prefix[] = ".melvane-";
constexpr int name_letters = 6;

struct private_slot {
  dev_t dev;
  ino_t ino;
  int parent = -1;  // the destination's directory
  int fd = -1;      // the private directory, once made and checked
  char name[sizeof name_prefix + name_letters];
};

// A run has one destination directory in every form of install; a few
// slots cover callers that use more.
constexpr int slot_count = 4;
private_slot slots[slot_count];
// Slots in use; the handler reads only these.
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
// opened relative to it.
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

// Makes and checks the private directory of slot s in s.parent.
bool make_private(private_slot &s) {
  for (int attempt = 0; attempt < 100; attempt++) {
    memcpy(s.name, name_prefix, sizeof name_prefix - 1);
    random_letters(s.name + sizeof name_prefix - 1, name_letters);
    s.name[sizeof s.name - 1] = '\0';
    __atomic_signal_fence(__ATOMIC_SEQ_CST);
    if (mkdirat(s.parent, s.name, S_IRWXU) == 0) {
      break;
    }
    if (errno != EEXIST) {
      return false;
    }
  }
  unique_fd fd(openat_not_std(s.parent, s.name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st;
  if (!fd.valid() || fstat(fd.get(), &st) != 0) {
    return false;
  }
  // A directory of someone else, or open to others, is not the one made;
  // but a file system that keeps no owners and modes shows the same for
  // every directory, and has no set-id files to protect.
  if (!S_ISDIR(st.st_mode) ||
      ((st.st_uid != geteuid() || (st.st_mode & (S_IRWXG | S_IRWXO)) != 0) &&
       !keeps_no_modes(fd.get()))) {
    errno = EEXIST;
    return false;
  }
  s.fd = fd.release();
  return true;
}

// Removes what the strip program may have left in a private directory:
// its files, not following links (only this user can have put them there).
void empty_private(int fd) {
  int listing = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  DIR *d = listing >= 0 ? fdopendir(listing) : nullptr;
  if (d == nullptr) {
    close_keeping_errno(listing);
    return;
  }
  while (dirent *e = readdir(d)) {
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) {
      unlinkat(fd, e->d_name, 0);
    }
  }
  closedir(d);
}

void remove_slot(private_slot &s) {
  if (s.fd >= 0) {
    if (unlinkat(s.parent, s.name, AT_REMOVEDIR) != 0 && errno == ENOTEMPTY) {
      empty_private(s.fd);
      unlinkat(s.parent, s.name, AT_REMOVEDIR);
    }
    close(s.fd);
    s.fd = -1;
  }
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

int private_dir_for(int dst_dir, const char *dst_relative) {
  const char *base = final_component(dst_relative);
  struct stat dir_status;
  int found = base == dst_relative
                  ? fstatat(dst_dir, ".", &dir_status, 0)
                  : fstatat(dst_dir, std::string(dst_relative, base).c_str(), &dir_status, 0);
  if (found != 0) {
    return -1;
  }
  for (int i = 0; i < used; i++) {
    if (slots[i].dev == dir_status.st_dev && slots[i].ino == dir_status.st_ino &&
        slots[i].fd >= 0) {
      return slots[i].fd;
    }
  }
  int index = used < slot_count ? static_cast<int>(used) : slot_count - 1;
  private_slot &s = slots[index];
  if (index == used) {
    s.parent = -1;
    s.fd = -1;
    s.name[0] = '\0';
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
  s.dev = dir_status.st_dev;
  s.ino = dir_status.st_ino;
  int parent = open_parent(dst_dir, dst_relative);
  if (parent < 0) {
    return -1;
  }
  s.parent = parent;
  if (!make_private(s)) {
    int saved = errno;
    // A directory made but refused stays: it is not known to be ours.
    s.name[0] = '\0';
    errno = saved;
    return -1;
  }
  return s.fd;
}

void remove_private_dirs() {
  for (int i = 0; i < used; i++) {
    remove_slot(slots[i]);
  }
}

void remove_private_dirs_from_handler() {
  for (int i = 0; i < used; i++) {
    if (slots[i].parent >= 0 && slots[i].name[0] != '\0') {
      unlinkat(slots[i].parent, slots[i].name, AT_REMOVEDIR);
    }
  }
}
