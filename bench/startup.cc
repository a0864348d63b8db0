// Start-up cost of the programs against a floor: a C program that only sets
// the locale and binds the text domain. Each program is started many times
// with posix_spawn, the three interleaved so that drift in the machine's
// speed affects all of them alike; the medians of the wall-clock times of
// spawn-and-wait are compared, and so are the runs of one round: the median
// and the quartiles of each program's ratio to the floor within a round.
//
//   bench_startup [ROUNDS]     (default 3000)
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <vector>

#include "bench_support.h"

namespace {

struct program {
  const char *label;
  const char *path;
  std::vector<const char *> argv;
  std::vector<double> seconds;
};

// Starts the program with every standard stream on /dev/null and waits for
// it. Returns the elapsed time, or a negative number when it could not run.
double run_once(const program &p, const posix_spawn_file_actions_t *actions) {
  double start = now_seconds();
  pid_t pid;
  if (posix_spawn(&pid, p.path, actions, nullptr, const_cast<char **>(p.argv.data()), environ) !=
      0) {
    return -1;
  }
  int status;
  if (waitpid(pid, &status, 0) < 0 || !WIFEXITED(status)) {
    return -1;
  }
  return now_seconds() - start;
}

}  // namespace

int main(int argc, char **argv) {
  int rounds = bench_rounds(argc, argv, 3000);
  std::vector<program> programs = {
      {"floor", MELVANE_FLOOR_BIN, {MELVANE_FLOOR_BIN, nullptr}, {}},
      // No operands: the absent expression, so only start-up and exit remain.
      {"test", MELVANE_TEST_BIN, {MELVANE_TEST_BIN, nullptr}, {}},
      {"install", MELVANE_INSTALL_BIN, {MELVANE_INSTALL_BIN, "--version", nullptr}, {}},
  };

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd = 0; fd <= 2; fd++) {
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }

  // Warm the page cache and the dynamic loader's caches first.
  for (int i = 0; i < 50; i++) {
    for (program &p : programs) {
      run_once(p, &actions);
    }
  }
  for (int i = 0; i < rounds; i++) {
    // Rotate the order so that no program always follows the same one.
    for (size_t k = 0; k < programs.size(); k++) {
      program &p = programs[(i + k) % programs.size()];
      double t = run_once(p, &actions);
      if (t < 0) {
        fprintf(stderr, "%s: cannot run %s\n", argv[0], p.path);
        return 1;
      }
      p.seconds.push_back(t);
    }
  }
  posix_spawn_file_actions_destroy(&actions);

  // Each round ran all three once: its ratios are measured side by side.
  std::vector<double> round_ratios[2];
  for (int i = 0; i < rounds; i++) {
    for (int k = 0; k < 2; k++) {
      round_ratios[k].push_back(programs[k + 1].seconds[i] / programs[0].seconds[i]);
    }
  }

  double floor_median = median(programs[0].seconds);
  printf("%d rounds, spawn+wait per start (median / mean, microseconds)\n", rounds);
  for (const program &p : programs) {
    printf("  %-8s %8.1f / %8.1f\n", p.label, median(p.seconds) * 1e6, mean(p.seconds) * 1e6);
  }
  const char *const targets[2] = {"1.10", "1.06"};
  for (int k = 0; k < 2; k++) {
    const std::vector<double> &r = round_ratios[k];
    printf("ratio %-7s/floor %.3f, per round median %.3f, q1-q3 %.3f-%.3f (target <= %s)\n",
           programs[k + 1].label, median(programs[k + 1].seconds) / floor_median, median(r),
           quantile(r, 0.25), quantile(r, 0.75), targets[k]);
  }
  return 0;
}
