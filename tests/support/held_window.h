// Holding a window open: a program runs under strace, which holds one of its
// system calls back for a while after the call returned, and the test acts
// while it is held. A race that is narrow by nature is then won every time,
// and a defence against it is seen working, or failing, on every run.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "support/cli.h"

// The tracer that holds the call.
inline constexpr const char *strace_program = "/usr/bin/strace";

// True when strace can be run here.
bool strace_available();

// GTEST_SKIP unless strace is there to hold a system call back.
#define REQUIRE_STRACE()                          \
  do {                                            \
    if (!strace_available())                      \
      GTEST_SKIP() << "needs " << strace_program; \
  } while (0)

// Runs program with args under strace, following its children; tracing
// are strace's own words before the program, "-o" with where its lines go
// among them (e.g. {"-o", "/dev/null", "-e", "inject=fchmod:delay_enter=1000"}).
// The environment, directory and streams are those of options, with the
// leak check of a sanitized build off, as it cannot work in a traced
// process. The program's messages name it by its path.
run_result run_traced(const std::vector<std::string> &tracing, const std::string &program,
                      const std::vector<std::string> &args, run_options options = {});

// The same in the background, in cwd, with the test's own environment and
// standard output and error on /dev/null. Returns strace's process id (the
// program runs as its child); the caller waits for it.
pid_t start_traced(const std::vector<std::string> &tracing, const std::string &program,
                   const std::vector<std::string> &args, const std::string &cwd);

// The call that is held.
struct held_call {
  std::string syscall;  // as strace names it: "mkdirat", "newfstatat", "rename,renameat2"
  std::string watched;  // only calls on this name (strace -P, as the program spells it); empty: any
  int delay_ms = 500;   // how long it is held after it returned
  int occurrence = 1;   // the first, second, ... matching call of one process
};

// What a run with a held call came to.
struct held_run {
  run_result result;     // the program's; strace's own lines are removed from result.err
  bool reached = false;  // the held call was made (and during ran)
  bool held = false;     // during had returned while the call was still held
  bool hung = false;     // the program did not end in time and was killed
};

// Runs program with args under strace (following its children), with the
// environment, directory and streams of options; while call is held, runs
// during in this process. The program gets 20 seconds beyond the window to
// end. argv[0] of the program is its path.
held_run run_holding(const std::string &program, const std::vector<std::string> &args,
                     const run_options &options, const held_call &call,
                     const std::function<void()> &during);

// attempt(number, delay_ms) with windows of 0.5, 2 and 8 seconds, until its
// during step was done while the call was held; a call never reached ends
// the search. number counts the attempts from 0, so that each can set up a
// fresh scene. Returns the last attempt's run.
held_run hold_until_done(const std::function<held_run(int number, int delay_ms)> &attempt);
