// Removing an incomplete new file when a signal ends the process.
//
// The handler may run at any moment of the copy, so it uses only
// async-signal-safe calls (unlinkat, renameat, sigaction, raise) on a
// directory descriptor and names stored before the file was created.
#include "partial_file.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

namespace {

constexpr int fatal_signals[] = {SIGHUP, SIGINT, SIGPIPE, SIGTERM};
constexpr int fatal_signal_count = sizeof fatal_signals / sizeof fatal_signals[0];

// The dispositions found at start-up, restored in children.
struct sigaction inherited[fatal_signal_count];
struct sigaction inherited_file_size;
bool dispositions_changed = false;

// The armed file. The fields are written before armed is set and only read
// by the handler while armed is set.
volatile sig_atomic_t armed = 0;
int armed_dir = AT_FDCWD;
const char *volatile armed_name = nullptr;
const char *volatile armed_backup = nullptr;

void on_fatal_signal(int signal_number) {
  int saved = errno;
  if (armed) {
    armed = 0;
    if (armed_backup != nullptr) {
      if (renameat(armed_dir, armed_backup, armed_dir, armed_name) != 0) {
        unlinkat(armed_dir, armed_name, 0);
      }
    } else {
      unlinkat(armed_dir, armed_name, 0);
    }
  }
  // End by the same signal: it is blocked while this handler runs, so it is
  // delivered, with its default action, as the handler returns.
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  sigaction(signal_number, &default_action, nullptr);
  raise(signal_number);
  errno = saved;
}

}  // namespace

void catch_fatal_signals() {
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
  dispositions_changed = true;
}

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

void arm_partial_file(int dir_fd, const char *name, const char *backup) {
  armed = 0;
  armed_dir = dir_fd;
  armed_name = name;
  armed_backup = backup;
  // The handler must not see armed before the fields it reads.
  __atomic_signal_fence(__ATOMIC_SEQ_CST);
  armed = 1;
}

void disarm_partial_file() {
  armed = 0;
  __atomic_signal_fence(__ATOMIC_SEQ_CST);
}

namespace {
sigset_t blocked_before;
}

void block_fatal_signals() {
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
