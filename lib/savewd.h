// The working-directory saver: changes the working directory on request and
// returns to the starting one. The starting directory is remembered lazily,
// at the first change. When it cannot even be opened, the change happens in
// a child process, so that the parent never leaves the starting directory.
#pragma once

#include <sys/types.h>

enum savewd_state {
  wd_initial = 0,   // nothing saved; the working directory is the starting one
  wd_saved_fd = 1,  // desc holds the starting directory; not moved yet
  wd_moved_fd = 2,  // desc holds the starting directory; moved away
  wd_forking = 3,   // "." cannot be opened; changes happen in a child
  wd_failed = 4,    // saving or returning failed with error_number
  wd_final = 5,     // finished: no more saving or returning
};

struct savewd {
  int state = wd_initial;
  union {
    int desc;          // wd_saved_fd, wd_moved_fd
    int error_number;  // wd_failed
    pid_t child;       // wd_forking: -1 none yet, 0 this is the child, > 0 the child's id
  } val = {-1};
};

// Options of savewd_chdir (bit set).
enum {
  wd_no_follow = 1,  // opening dir does not follow a final symbolic link
  wd_open_only = 2,  // when dir was opened, do not change into it
  // The change is a step down an absolute name: it does not depend on the
  // starting directory, so it is made even when the start cannot be
  // returned to.
  wd_absolute_walk = 4,
};

// Starts *wd in wd_initial.
void savewd_init(savewd *wd);

// True when a child of this process does the work (wd_forking, child > 0).
bool savewd_parent_waits(savewd const *wd);

// The error number of wd_failed, else 0.
int savewd_error(savewd const *wd);

// Saves the starting directory if not done yet (first "." is opened; when
// that fails with EACCES or ESTALE a child process is made). Returns true
// when this process is the parent of such a child and must let the child
// work. Other failures move *wd to wd_failed and return false.
bool savewd_save(savewd *wd);

// Changes into dir, saving the starting directory first. With open_result,
// dir is opened first (a directory, not following a final symbolic link
// with wd_no_follow); open_result[0] gets the descriptor or -1 (the caller
// owns it) and open_result[1] the open's errno. With wd_open_only an opened
// dir is not entered. A dir that cannot be read (EACCES) is entered by name,
// or with wd_no_follow through a path-only descriptor opened without
// following a final symbolic link. While the start cannot be saved or returned to
// (wd_failed), the working directory is not changed unless the option
// wd_absolute_walk says the change does not depend on it: the call fails
// with the saved error instead. Returns 0 on success; -1 with errno set on
// failure (also when the open failed with an error other than EACCES); -2
// when a child was made and this process, the parent, must stop work on
// the operand and let savewd_restore wait (an opened descriptor is closed
// then).
int savewd_chdir(savewd *wd, char const *dir, int options, int open_result[2]);

// Returns to the starting directory. Returns 0 when back there or nothing
// had to be done, -1 with errno set on failure (*wd is then wd_failed), and
// in the parent of a child the child's exit status (a child killed by a
// signal is answered by raising that signal here; output the child lost
// makes the parent's own streams fail at exit). In the child itself it does
// not return: standard output is flushed and the child ends at once with
// status, without the at-exit work.
int savewd_restore(savewd *wd, int status);

// Releases what *wd holds and moves it to wd_final.
void savewd_finish(savewd *wd);

// Calls action(operands[i], wd, context) for every operand in order with one
// saver, returning to the starting directory before each relative operand
// that follows a handled one; operands after the last relative one run
// without saving. When a return failed, the saver keeps its error up to and
// including the last relative operand, so that no relative operand is made
// anywhere but in the start. Returns the largest status of any action (and of any child
// that handled operands).
int for_each_dir_operand(int count, char **operands,
                         int (*action)(char *operand, savewd *wd, const void *context),
                         const void *context);
