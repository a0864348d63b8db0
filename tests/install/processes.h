// Processes the install tests run beside or instead of a plain run: install
// in the background, and a child that repeats an action until it is ended.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "support/cli.h"

// Starts install (argv[0] "install") in cwd with its standard streams on
// /dev/null and the signals in ignored set to be ignored; returns its id.
inline pid_t start_install(const std::string &cwd, const std::vector<std::string> &args,
                           const std::vector<int> &ignored = {}) {
  std::vector<std::string> words = {"install"};
  words.insert(words.end(), args.begin(), args.end());
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_RDWR);
    if (chdir(cwd.c_str()) != 0 || null < 0) {
      _exit(126);
    }
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    for (int s : ignored) {
      signal(s, SIG_IGN);
    }
    std::vector<char *> argv;
    for (std::string &w : words) {
      argv.push_back(w.data());
    }
    argv.push_back(nullptr);
    execv(install_program(), argv.data());
    _exit(127);
  }
  return pid;
}

// Runs body over and over in a child until stop_child; first, in the child,
// become (when become is set) another user.
inline pid_t start_repeating(const std::function<void()> &body,
                             const std::function<bool()> &become = {}) {
  pid_t pid = fork();
  if (pid == 0) {
    if (become && !become()) {
      _exit(126);
    }
    for (;;) {
      body();
    }
  }
  return pid;
}

inline void stop_child(pid_t pid) {
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}
