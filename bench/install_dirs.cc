// install -d against a floor of the bare mkdir calls made in this process:
//
// - many operands: install -d D00000 D00001 ... in a fresh directory, against
//   a loop of mkdir(name, 0755);
// - one deep path: install -d c/c/.../c (far beyond the path limit), against
//   a loop of mkdir("c", 0755) and chdir("c").
//
// Each is measured at three sizes, rounds interleaved with the floor, and
// the medians compared: the ratio to the floor and the cost per directory
// should both stay flat as the size grows (linear time).
//
//   bench_install_dirs [ROUNDS]     (default 7)
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bench_support.h"
#include "support/scratch.h"

namespace {

void enter(const char *dir) {
  if (chdir(dir) != 0) {
    bench_fail(dir);
  }
}

// Runs install with these operands in the working directory; returns the
// wall time of the whole run.
double run_install(const std::vector<std::string> &args) {
  std::vector<std::string> words = {MELVANE_INSTALL_BIN};
  words.insert(words.end(), args.begin(), args.end());
  return run_checked(words);
}

// Removes the directories of a flat run (the working directory's entries).
void remove_flat(const std::vector<std::string> &names) {
  for (const std::string &name : names) {
    if (rmdir(name.c_str()) != 0) {
      bench_fail("rmdir");
    }
  }
}

// Removes a chain of depth directories "c" below the working directory,
// from the bottom up, one short name at a time.
void remove_chain(int depth) {
  int start = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (int i = 0; i < depth; i++) {
    enter("c");
  }
  for (int i = 0; i < depth; i++) {
    enter("..");
    if (rmdir("c") != 0) {
      bench_fail("rmdir chain");
    }
  }
  if (fchdir(start) != 0) {
    bench_fail("fchdir");
  }
  close(start);
}

double floor_flat(const std::vector<std::string> &names) {
  double start = now_seconds();
  for (const std::string &name : names) {
    if (mkdir(name.c_str(), 0755) != 0) {
      bench_fail("mkdir");
    }
  }
  return now_seconds() - start;
}

double floor_chain(int depth) {
  int top = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  double start = now_seconds();
  for (int i = 0; i < depth; i++) {
    if (mkdir("c", 0755) != 0) {
      bench_fail("mkdir");
    }
    enter("c");
  }
  double elapsed = now_seconds() - start;
  if (fchdir(top) != 0) {
    bench_fail("fchdir");
  }
  close(top);
  return elapsed;
}

struct measurement {
  int size;
  double install;  // median seconds
  double floor;
};

void print(const char *what, const std::vector<measurement> &rows) {
  printf("%s\n", what);
  printf("  %8s %12s %12s %10s %10s %8s\n", "size", "install ms", "floor ms", "us/dir", "floor us",
         "ratio");
  for (const measurement &m : rows) {
    printf("  %8d %12.2f %12.2f %10.2f %10.2f %8.2f\n", m.size, m.install * 1e3, m.floor * 1e3,
           m.install / m.size * 1e6, m.floor / m.size * 1e6, m.install / m.floor);
  }
  const measurement &small = rows.front();
  const measurement &large = rows.back();
  printf("  per-directory cost, largest over smallest size: install %.2f, floor %.2f\n",
         (large.install / large.size) / (small.install / small.size),
         (large.floor / large.size) / (small.floor / small.size));
}

}  // namespace

int main(int argc, char **argv) {
  int rounds = bench_rounds(argc, argv, 7);
  temp_dir base("melvane-bench-install-dirs-");
  enter(base.path.c_str());
  umask(0);

  std::vector<measurement> flat;
  for (int size : {2500, 5000, 10000}) {
    std::vector<std::string> names;
    for (int i = 0; i < size; i++) {
      char name[16];
      snprintf(name, sizeof name, "d%05d", i);
      names.push_back(name);
    }
    std::vector<std::string> args = {"-d"};
    args.insert(args.end(), names.begin(), names.end());
    std::vector<double> install_times, floor_times;
    for (int r = 0; r < rounds; r++) {
      floor_times.push_back(floor_flat(names));
      remove_flat(names);
      install_times.push_back(run_install(args));
      remove_flat(names);
    }
    flat.push_back({size, median(install_times), median(floor_times)});
  }

  std::vector<measurement> deep;
  for (int depth : {250, 500, 1000}) {
    std::string path = "c";
    for (int i = 1; i < depth; i++) {
      path += "/c";
    }
    std::vector<double> install_times, floor_times;
    for (int r = 0; r < rounds; r++) {
      floor_times.push_back(floor_chain(depth));
      remove_chain(depth);
      install_times.push_back(run_install({"-d", path}));
      remove_chain(depth);
    }
    deep.push_back({depth, median(install_times), median(floor_times)});
  }

  print("install -d with many operands (size = operands)", flat);
  print("install -d of one path (size = components)", deep);
  enter("/");
  return 0;
}
