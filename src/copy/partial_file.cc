// Undoing a new file's incomplete state when a signal ends the process.
//
// The handler may run at any moment of the copy, so it uses only
// async-signal-safe calls (unlinkat, renameat, sigaction, raise) on
// directory descriptors and on its own copies of the names, stored before
// the file was created: nothing it reads can be freed under it. The
// dispositions are set up on the first arming, not at start-up: a run that
// makes no file (--version, -d) never changes them.
#include "partial_file.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "private_dir.h"

namespace {

constexpr int fatal_signals[] = {SIGHUP, SIGINT, SIGPIPE, SIGTERM};
constexpr int fatal_signal_count = sizeof fatal_signals / sizeof fatal_signals[0];

// The dispositions found before they were changed, restored in children.
struct sigaction inherited[fatal_signal_count];
struct sigaction inherited_file_size;
bool dispositions_changed = false;

// The armed undo, the handler's own copy of the new file's state: every
// name lives in a buffer of its own. The fields are written before armed is
// set and only read by the handler while armed is set.
struct undo_copy {
  int file_dir;
  bool has_file;
  char file_name[PATH_MAX];
  int backup_dir;
  bool has_backup;
  char backup_name[PATH_MAX];
  char restore_name[PATH_MAX];
};
volatile sig_atomic_t armed = 0;
undo_copy armed_undo;

// Copies text into a buffer of PATH_MAX bytes; false when it does not fit
// (a name that long cannot have been used by a system call either).
bool copy_name(char *buffer, const char *text) {
  size_t length = strnlen(text, PATH_MAX);
  if (length == PATH_MAX) {
    return false;
  }
  memcpy(buffer, text, length + 1);
  return true;
}

void on_fatal_signal(int signal_number) {
  int saved = errno;
  if (armed) {
    armed = 0;
    const undo_copy &u = armed_undo;
    if (u.has_file) {
      unlinkat(u.file_dir, u.file_name, 0);
    }
    if (u.has_backup) {
      renameat(u.backup_dir, u.backup_name, u.backup_dir, u.restore_name);
    }
  }
  remove_private_dirs_from_handler();
  // End by the same signal: it is blocked while this handler runs, so it is
  // delivered, with its default action, as the handler returns.
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  sigaction(signal_number, &default_action, nullptr);
  raise(signal_number);
  errno = saved;
}

void catch_fatal_signals() {
  if (dispositions_changed) {
    return;
  }
  dispositions_changed = true;
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGXFSZ, &ignore, &inherited_file_size);

  struct sigaction catcher {};
  catcher.sa_handler = on_fatal_signal;
  sigemptyset(&catcher.sa_mask);
  for (int s : fatal_signals) {
    sigaddset(&catcher.sa_mask, s);
  }
  for (int i = 0; i < fatal_signal_count; i++) {
    sigaction(fatal_signals[i], nullptr, &inherited[i]);
    // A signal the caller chose to ignore stays ignored.
    if (inherited[i].sa_handler != SIG_IGN) {
      sigaction(fatal_signals[i], &catcher, nullptr);
    }
  }
}

sigset_t blocked_before;

}  // namespace

void restore_inherited_signals() {
  armed = 0;
  if (!dispositions_changed) {
    return;
  }
  sigaction(SIGXFSZ, &inherited_file_size, nullptr);
  for (int i = 0; i < fatal_signal_count; i++) {
    sigaction(fatal_signals[i], &inherited[i], nullptr);
  }
}

void arm_partial_file(int file_dir, const char *file_name, int backup_dir, const char *backup_name,
                      const char *restore_name) {
  catch_fatal_signals();
  armed = 0;
  __atomic_signal_fence(__ATOMIC_SEQ_CST);
  undo_copy &u = armed_undo;
  u.file_dir = file_dir;
  u.has_file = file_name != nullptr && copy_name(u.file_name, file_name);
  u.backup_dir = backup_dir;
  u.has_backup = backup_name != nullptr && restore_name != nullptr &&
                 copy_name(u.backup_name, backup_name) && copy_name(u.restore_name, restore_name);
  // The handler must not see armed before the fields it reads.
  __atomic_signal_fence(__ATOMIC_SEQ_CST);
  armed = 1;
}

void disarm_partial_file() {
  armed = 0;
  __atomic_signal_fence(__ATOMIC_SEQ_CST);
}

bool partial_file_armed() {
  return armed != 0;
}

void block_fatal_signals() {
  catch_fatal_signals();
  sigset_t set;
  sigemptyset(&set);
  for (int s : fatal_signals) {
    sigaddset(&set, s);
  }
  sigprocmask(SIG_BLOCK, &set, &blocked_before);
}

void unblock_fatal_signals() {
  sigprocmask(SIG_SETMASK, &blocked_before, nullptr);
}
