// Small helpers shared by the benchmarks: the rounds operand, a clock,
// robust averages, starting a program with its standard streams on
// /dev/null, and emptying a scratch directory. Scratch trees and mounts come
// from support/scratch.h, shared with the tests.
#pragma once

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

extern char **environ;

// The number of rounds: the benchmark's only operand, a positive decimal
// number, or default_rounds without one. Anything else prints the usage
// and ends the benchmark with status 2.
inline int bench_rounds(int argc, char **argv, int default_rounds) {
  if (argc < 2) {
    return default_rounds;
  }
  char *end = nullptr;
  errno = 0;
  long rounds = argc == 2 ? strtol(argv[1], &end, 10) : 0;
  if (argc > 2 || end == argv[1] || *end != '\0' || errno != 0 || rounds < 1 ||
      rounds > 1000000000) {
    fprintf(stderr, "usage: %s [ROUNDS]\n", argv[0]);
    exit(2);
  }
  return static_cast<int>(rounds);
}

inline double now_seconds() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

inline double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// The value below which the given fraction of the values lies (0.25: the
// first quartile, 0.5: the median, 0.75: the third quartile), taken as the
// nearest element of the sorted values.
inline double quantile(std::vector<double> values, double fraction) {
  std::sort(values.begin(), values.end());
  size_t index = static_cast<size_t>(fraction * static_cast<double>(values.size() - 1) + 0.5);
  return values[index];
}

inline double mean(const std::vector<double> &values) {
  double sum = 0;
  for (double v : values) {
    sum += v;
  }
  return sum / static_cast<double>(values.size());
}

// Starts argv[0] (argv ends with a null entry) with every standard stream on
// /dev/null and waits for it. Returns the elapsed seconds, or a negative
// number when it could not run or did not exit normally; *status receives
// its exit status.
inline double spawn_and_wait(const std::vector<const char *> &argv, int *status = nullptr) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd = 0; fd <= 2; fd++) {
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  double start = now_seconds();
  pid_t pid;
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, const_cast<char **>(argv.data()), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    return -1;
  }
  int wstatus;
  if (waitpid(pid, &wstatus, 0) < 0 || !WIFEXITED(wstatus)) {
    return -1;
  }
  double elapsed = now_seconds() - start;
  if (status != nullptr) {
    *status = WEXITSTATUS(wstatus);
  }
  return elapsed;
}

// Reports what failed with the system's error text and ends the benchmark.
[[noreturn]] inline void bench_fail(const char *what) {
  fprintf(stderr, "%s: %s: %s\n", program_invocation_short_name, what, strerror(errno));
  exit(1);
}

// Runs the program words[0] with the other words as its operands, standard
// input and output on /dev/null and standard error kept, so that a failure
// shows. Returns the elapsed seconds; a run that does not exit with 0 ends
// the benchmark.
inline double run_checked(const std::vector<std::string> &words) {
  std::vector<char *> argv;
  for (const std::string &w : words) {
    argv.push_back(const_cast<char *>(w.c_str()));
  }
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  double start = now_seconds();
  pid_t pid;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
    bench_fail("posix_spawn");
  }
  int status;
  if (waitpid(pid, &status, 0) != pid) {
    bench_fail("waitpid");
  }
  double elapsed = now_seconds() - start;
  posix_spawn_file_actions_destroy(&actions);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fprintf(stderr, "%s: %s failed (status %d)\n", program_invocation_short_name, argv[0], status);
    exit(1);
  }
  return elapsed;
}

// Removes every entry of the directory (files only, no subdirectories) and
// the directory itself; errors are ignored.
inline void remove_flat_directory(const char *path) {
  DIR *d = opendir(path);
  if (d != nullptr) {
    while (const dirent *e = readdir(d)) {
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) {
        unlinkat(dirfd(d), e->d_name, 0);
      }
    }
    closedir(d);
  }
  rmdir(path);
}
