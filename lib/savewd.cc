// The working-directory saver.
//
// Rules this file keeps:
// 1. The starting directory is opened only when a change of directory is
//    first asked for, so runs that never change directory never open ".".
// 2. When "." cannot be opened, the parent never changes directory: a child
//    does the work and ends at the next restore with the status so far.
// 3. Standard output is flushed before the child is made, and the child
//    flushes its own before it ends without the at-exit work, so every line
//    is written exactly once and in order.
// 4. The child's exit status is its work's alone: output it lost is handed
//    to the parent, whose own check of the streams at exit fails the run,
//    so that a lost line never makes the parent skip the work that follows
//    (the file of -D) and is reported once.
// 5. Once the start cannot be saved or returned to, the working directory is
//    changed only for names that do not depend on it (absolute ones), and
//    every relative operand after that fails with the saved error.
#include "savewd.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "checks.h"
#include "diagnostics.h"
#include "exit_streams.h"
#include "fd_not_std.h"
#include "unique_fd.h"

namespace {

// What a child hands its parent as it ends, in memory the two share: the
// lines it lost. Output lost before the child was made is the parent's own
// and not repeated here.
struct child_report {
  bool output_lost;
  int output_errno;  // the error of the lost write, 0 when not known
  bool diagnostics_lost;
};
child_report *shared_report = nullptr;

// In a child: whether the streams already had their error indicators when
// it was made.
bool output_lost_before = false;
bool diagnostics_lost_before = false;

[[noreturn]] void end_child(int status) {
  // Output the child buffered must still reach the descriptor once.
  int flush_errno = fflush(stdout) == 0 ? 0 : errno;
  if (ferror(stdout) && !output_lost_before) {
    shared_report->output_lost = true;
    shared_report->output_errno = flush_errno;
  }
  if (ferror(stderr) && !diagnostics_lost_before) {
    shared_report->diagnostics_lost = true;
  }
  _exit(status);
}

// Makes the child that does the work while "." cannot be opened. Returns
// true in the parent of the child, false in the child itself and when no
// child could be made (*wd is then wd_failed).
bool start_child(savewd *wd) {
  if (shared_report == nullptr) {
    void *page = mmap(nullptr, sizeof *shared_report, PROT_READ | PROT_WRITE,
                      MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) {
      wd->state = wd_failed;
      wd->val.error_number = errno;
      return false;
    }
    shared_report = static_cast<child_report *>(page);
  }
  *shared_report = {};
  // Lines buffered so far belong to this process alone.
  fflush(stdout);
  // An ignored child-termination signal, inherited from whoever started the
  // program, would let the system reap the child at once and lose its
  // status.
  struct sigaction child_action;
  if (sigaction(SIGCHLD, nullptr, &child_action) == 0 && child_action.sa_handler == SIG_IGN) {
    signal(SIGCHLD, SIG_DFL);
  }
  pid_t child = fork();
  if (child < 0) {
    wd->state = wd_failed;
    wd->val.error_number = errno;
    return false;
  }
  wd->val.child = child;
  if (child == 0) {
    output_lost_before = ferror(stdout) != 0;
    diagnostics_lost_before = ferror(stderr) != 0;
  }
  return child > 0;
}

// Waits for the child of *wd and returns its exit status; a child killed by
// a signal is answered by raising that signal here.
int wait_for_child(savewd *wd) {
  int child_status;
  while (waitpid(wd->val.child, &child_status, 0) < 0) {
    MELVANE_CHECK(errno == EINTR, "the child is this process's own and not yet waited for");
  }
  wd->val.child = -1;
  // The run has lost what the child lost: the parent's own streams say so
  // at exit.
  if (shared_report->output_lost) {
    mark_output_lost(stdout, shared_report->output_errno);
  }
  if (shared_report->diagnostics_lost) {
    mark_output_lost(stderr, 0);
  }
  if (WIFSIGNALED(child_status)) {
    raise(WTERMSIG(child_status));
    // The signal is ignored or blocked here: the child's work still did not
    // finish.
    return failure_exit_status;
  }
  return WEXITSTATUS(child_status);
}

}  // namespace

void savewd_init(savewd *wd) {
  wd->state = wd_initial;
  wd->val.desc = -1;
}

bool savewd_parent_waits(savewd const *wd) {
  return wd->state == wd_forking && wd->val.child > 0;
}

int savewd_error(savewd const *wd) {
  return wd->state == wd_failed ? wd->val.error_number : 0;
}

bool savewd_save(savewd *wd) {
  switch (wd->state) {
    case wd_initial: {
      int fd = open_dir_at_not_std(AT_FDCWD, ".");
      if (fd >= 0) {
        wd->state = wd_saved_fd;
        wd->val.desc = fd;
        break;
      }
      if (errno != EACCES && errno != ESTALE) {
        wd->state = wd_failed;
        wd->val.error_number = errno;
        break;
      }
      wd->state = wd_forking;
      wd->val.child = -1;
    }
      [[fallthrough]];
    case wd_forking:
      if (wd->val.child < 0) {
        return start_child(wd);
      }
      return wd->val.child > 0;
    case wd_saved_fd:
    case wd_moved_fd:
    case wd_failed:
    case wd_final:
      break;
    default:
      MELVANE_UNREACHABLE("the saver is always in one of its six states");
  }
  return false;
}

int savewd_chdir(savewd *wd, char const *dir, int options, int open_result[2]) {
  int fd = -1;
  if (open_result) {
    fd = open_dir_at_not_std(AT_FDCWD, dir, (options & wd_no_follow) ? O_NOFOLLOW : 0);
    int open_errno = fd < 0 ? errno : 0;
    open_result[0] = fd;
    open_result[1] = open_errno;
    if (fd < 0 && open_errno != EACCES) {
      errno = open_errno;
      return -1;
    }
    if (fd >= 0 && (options & wd_open_only)) {
      return 0;
    }
  }

  // A directory that may be searched but not read is entered through a
  // path-only descriptor where a final link must not be followed: the
  // change by name would follow one put there since the open.
  unique_fd path_only;
  if (fd < 0 && open_result && (options & wd_no_follow)) {
    path_only.reset(openat_not_std(AT_FDCWD, dir, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!path_only.valid()) {
      return -1;
    }
  }

  if (savewd_save(wd)) {
    if (fd >= 0) {
      close(fd);
      open_result[0] = -1;
    }
    return -2;
  }

  // Without a way back, a change would leave every later relative name
  // resolved in the wrong directory.
  if (wd->state == wd_failed && !(options & wd_absolute_walk)) {
    errno = wd->val.error_number;
    return -1;
  }
  int through = fd >= 0 ? fd : path_only.get();
  if ((through >= 0 ? fchdir(through) : chdir(dir)) != 0) {
    return -1;
  }
  switch (wd->state) {
    case wd_saved_fd:
      wd->state = wd_moved_fd;
      break;
    case wd_forking:
      MELVANE_CHECK(wd->val.child == 0, "only the child changes directory once the start is lost");
      break;
    case wd_moved_fd:
    case wd_failed:
    case wd_final:
      break;
    default:
      MELVANE_UNREACHABLE("savewd_save leaves the initial state, and there are no others");
  }
  return 0;
}

int savewd_restore(savewd *wd, int status) {
  switch (wd->state) {
    case wd_initial:
    case wd_saved_fd:
      return 0;
    case wd_moved_fd:
      if (fchdir(wd->val.desc) == 0) {
        wd->state = wd_saved_fd;
        return 0;
      }
      close_keeping_errno(wd->val.desc);
      wd->state = wd_failed;
      wd->val.error_number = errno;
      return -1;
    case wd_failed:
      errno = wd->val.error_number;
      return -1;
    case wd_forking:
      if (wd->val.child == 0) {
        end_child(status);
      }
      if (wd->val.child > 0) {
        return wait_for_child(wd);
      }
      return 0;
    case wd_final:
      MELVANE_UNREACHABLE("a finished saver is never restored");
    default:
      MELVANE_UNREACHABLE("the saver is always in one of its six states");
  }
}

void savewd_finish(savewd *wd) {
  switch (wd->state) {
    case wd_saved_fd:
    case wd_moved_fd:
      close(wd->val.desc);
      break;
    case wd_initial:
    case wd_failed:
      break;
    case wd_forking:
      MELVANE_CHECK(wd->val.child < 0,
                    "the parent has waited for its child, and a child ends at its restore");
      break;
    case wd_final:
      MELVANE_UNREACHABLE("a saver is finished once");
    default:
      MELVANE_UNREACHABLE("the saver is always in one of its six states");
  }
  wd->state = wd_final;
}

int for_each_dir_operand(int count, char **operands,
                         int (*action)(char *operand, savewd *wd, const void *context),
                         const void *context) {
  int last = count - 1;
  while (last >= 0 && operands[last][0] == '/') {
    last--;
  }

  savewd wd;
  savewd_init(&wd);
  int status = 0;
  for (int i = 0; i < last; i++) {
    if (!savewd_parent_waits(&wd)) {
      status = std::max(status, action(operands[i], &wd, context));
    }
    if (operands[i + 1][0] != '/') {
      status = std::max(status, savewd_restore(&wd, status));
    }
  }
  int first_unsaved = last < 0 ? 0 : last;
  if (last >= 0 && savewd_error(&wd) != 0) {
    // The start could not be returned to: the last relative operand must
    // see that failure like the ones before it.
    status = std::max(status, action(operands[last], &wd, context));
    first_unsaved = last + 1;
  }
  savewd_finish(&wd);

  // The saver is final: these operands are handled without saving or
  // returning, since nothing relative follows them.
  for (int i = first_unsaved; i < count; i++) {
    status = std::max(status, action(operands[i], &wd, context));
  }
  return status;
}
