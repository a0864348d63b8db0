// One install run that copies N small files of 4 KiB into a directory named
// by -t, against a floor: a loop in this process that, per file, opens the source, creates
// the destination exclusively, copies with copy_file_range, sets the mode
// with fchmod and closes both. install runs without and with --atomic; the
// atomic run is also held against a durable floor, a loop that builds each
// file under a temporary name (created exclusively, copy_file_range,
// fchmod, fdatasync), renames it over the destination's name and closes it.
// All four write into a fresh empty directory on the same file system, each
// run after the file system has written out the last one. A round runs
// install and its floor back to back, the order alternating, so that drift
// of the machine affects both alike; the ratio of each round is taken and
// their median and quartiles reported at 500, 1000, 2000 and 4000 files.
// The cost per file must stay flat as N grows.
//
// When strace is there, the system calls per file are counted once, outside
// the timed part: the calls of a run of 2000 files less those of a run of
// 1000, divided by 1000, so that start-up and exit cancel out.
//
//   bench_install_files [--plain] [ROUNDS]     (default 9)
//
// --plain leaves out the runs of --atomic and the durable loop.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bench_support.h"
#include "support/cli.h"
#include "support/scratch.h"

namespace {

// Only install without --atomic and its floor are measured.
bool plain_only = false;

// The size of every source file.
constexpr size_t source_size = 4096;

// Makes count source files of source_size bytes in src/ (relative to the
// working directory) and returns their names.
std::vector<std::string> make_sources(int count) {
  std::vector<std::string> names;
  std::string data(source_size, 'x');
  for (int i = 0; i < count; i++) {
    char name[32];
    snprintf(name, sizeof name, "src/f%05d", i);
    int fd = open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
      bench_fail(name);
    }
    data[0] = static_cast<char>('a' + i % 26);
    if (write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) {
      bench_fail("write");
    }
    close(fd);
    names.push_back(name);
  }
  return names;
}

// Makes the directory dst and returns a path descriptor of it.
int make_destination(const char *dst) {
  if (mkdir(dst, 0755) != 0) {
    bench_fail("mkdir");
  }
  int dir = open(dst, O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) {
    bench_fail("open destination directory");
  }
  return dir;
}

// Copies what is left of in to out with copy_file_range.
void copy_all(int in, int out) {
  ssize_t n;
  while ((n = copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0)) > 0) {
  }
  if (n < 0) {
    bench_fail("copy_file_range");
  }
}

// The floor: makes the directory dst and copies the first count sources
// "src/fNNNNN" into it with the calls such a copy needs, to mode 0755.
void copy_loop(const char *dst, int count) {
  int dir = make_destination(dst);
  for (int i = 0; i < count; i++) {
    char source[32];
    snprintf(source, sizeof source, "src/f%05d", i);
    int in = open(source, O_RDONLY | O_CLOEXEC);
    if (in < 0) {
      bench_fail("open source");
    }
    int out = openat(dir, source + 4, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (out < 0) {
      bench_fail("create");
    }
    copy_all(in, out);
    if (fchmod(out, 0755) != 0) {
      bench_fail("fchmod");
    }
    close(out);
    close(in);
  }
  close(dir);
}

// The durable floor: makes the directory dst and puts the first count
// sources into it as --atomic must, each built completely under a temporary
// name and on the disk before it takes its name.
void atomic_loop(const char *dst, int count) {
  int dir = make_destination(dst);
  for (int i = 0; i < count; i++) {
    char source[32], temporary[40];
    snprintf(source, sizeof source, "src/f%05d", i);
    snprintf(temporary, sizeof temporary, ".%s.tmp", source + 4);
    int in = open(source, O_RDONLY | O_CLOEXEC);
    if (in < 0) {
      bench_fail("open source");
    }
    int out = openat(dir, temporary, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (out < 0) {
      bench_fail("create");
    }
    copy_all(in, out);
    if (fchmod(out, 0755) != 0 || fdatasync(out) != 0) {
      bench_fail("fchmod, fdatasync");
    }
    if (renameat(dir, temporary, dir, source + 4) != 0) {
      bench_fail("renameat");
    }
    close(out);
    close(in);
  }
  close(dir);
}

// The words of one install run of these sources into dst.
std::vector<std::string> install_words(const std::vector<std::string> &sources, const char *dst,
                                       bool atomic) {
  std::vector<std::string> words = {MELVANE_INSTALL_BIN};
  if (atomic) {
    words.push_back("--atomic");
  }
  words.push_back("-t");
  words.push_back(dst);
  words.insert(words.end(), sources.begin(), sources.end());
  return words;
}

// One install run, with the directory made first as the floor makes it.
double run_install(const std::vector<std::string> &sources, const char *dst, bool atomic) {
  std::vector<std::string> words = install_words(sources, dst, atomic);
  double start = now_seconds();
  if (mkdir(dst, 0755) != 0) {
    bench_fail("mkdir");
  }
  double made = now_seconds() - start;
  return made + run_checked(words);
}

template <typename Loop>
double run_loop(Loop loop, int count, const char *dst) {
  double start = now_seconds();
  loop(dst, count);
  return now_seconds() - start;
}

// Writes out what the file system of the working directory holds in memory,
// outside the timed part: the writeback of one run (its files, the removal
// of the last run's) must not land in the time of the next.
void settle_file_system() {
  int here = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (here < 0 || syncfs(here) != 0) {
    bench_fail("syncfs");
  }
  close(here);
}

// The median and the quartiles of the ratios of the runs made back to back
// in one round.
struct ratio_spread {
  double median, q1, q3;
};

ratio_spread spread_of(const std::vector<double> &ratios) {
  return {median(ratios), quantile(ratios, 0.25), quantile(ratios, 0.75)};
}

// The medians over the rounds: seconds of one run of each kind, and the
// ratios of the runs made back to back in one round.
struct measurement {
  double loop, install, atomic, durable;
  ratio_spread install_to_loop, atomic_to_durable, atomic_to_loop;
};

// One timed run of each kind per round: install and the loop back to back,
// then install --atomic and the durable loop, the order within each pair
// alternating from round to round.
measurement measure(const std::vector<std::string> &sources, int rounds) {
  int count = static_cast<int>(sources.size());
  auto timed = [&](int kind) {
    settle_file_system();
    static const char *const directories[] = {"dst_loop", "dst_install", "dst_atomic",
                                              "dst_durable"};
    const char *dst = directories[kind];
    double seconds = kind == 0   ? run_loop(copy_loop, count, dst)
                     : kind == 3 ? run_loop(atomic_loop, count, dst)
                                 : run_install(sources, dst, kind == 2);
    remove_flat_directory(dst);
    return seconds;
  };
  std::vector<double> times[4], install_to_loop, atomic_to_durable, atomic_to_loop;
  for (int r = 0; r < rounds; r++) {
    double t[4];
    t[2] = t[3] = 1;
    for (int pair : {0, 2}) {
      if (pair == 2 && plain_only) {
        break;
      }
      int first = pair + r % 2;
      t[first] = timed(first);
      int second = pair + 1 - r % 2;
      t[second] = timed(second);
    }
    for (int kind = 0; kind < 4; kind++) {
      times[kind].push_back(t[kind]);
    }
    install_to_loop.push_back(t[1] / t[0]);
    atomic_to_durable.push_back(t[2] / t[3]);
    atomic_to_loop.push_back(t[2] / t[0]);
  }
  return {median(times[0]),         median(times[1]),           median(times[2]),
          median(times[3]),         spread_of(install_to_loop), spread_of(atomic_to_durable),
          spread_of(atomic_to_loop)};
}

// The system calls of one traced run of words (its children included), or
// -1 when it could not be traced.
long traced_calls(const std::vector<std::string> &words) {
  std::vector<std::string> command = {"strace", "-f", "-c", "-o", "strace.out"};
  command.insert(command.end(), words.begin(), words.end());
  if (run_command(command) != 0) {
    return -1;
  }
  FILE *report = fopen("strace.out", "r");
  if (report == nullptr) {
    return -1;
  }
  // The summary ends with "100.00 SECONDS USECS/CALL CALLS [ERRORS] total".
  long calls = -1;
  char line[512];
  while (fgets(line, sizeof line, report) != nullptr) {
    double percent, seconds;
    long per_call, count;
    if (strstr(line, " total") != nullptr &&
        sscanf(line, "%lf %lf %ld %ld", &percent, &seconds, &per_call, &count) == 4) {
      calls = count;
    }
  }
  fclose(report);
  unlink("strace.out");
  return calls;
}

// System calls per file of one kind of run: the calls of a run of 2000
// files less those of a run of 1000, over 1000. words_for(count, dst) gives
// the run. Returns a negative number when it cannot be counted.
template <typename Words>
double calls_per_file(Words words_for) {
  long calls[2];
  const int counts[2] = {1000, 2000};
  for (int i = 0; i < 2; i++) {
    std::vector<std::string> words = words_for(counts[i], "dst_traced");
    calls[i] = traced_calls(words);
    remove_flat_directory("dst_traced");
    if (calls[i] < 0) {
      return -1;
    }
  }
  return static_cast<double>(calls[1] - calls[0]) / (counts[1] - counts[0]);
}

bool have_strace() {
  return access("/usr/bin/strace", X_OK) == 0 || access("/bin/strace", X_OK) == 0;
}

void print_calls_per_file(const std::vector<std::string> &all, const std::string &self) {
  if (!have_strace()) {
    printf("system calls per file: skipped (no strace)\n");
    return;
  }
  auto install_run = [&](bool atomic) {
    return [&all, atomic](int count, const char *dst) {
      mkdir(dst, 0755);
      return install_words(std::vector<std::string>(all.begin(), all.begin() + count), dst, atomic);
    };
  };
  auto loop_run = [&self](const char *which) {
    return [&self, which](int count, const char *dst) {
      return std::vector<std::string>{self, which, dst, std::to_string(count)};
    };
  };
  double plain = calls_per_file(install_run(false));
  double atomic = plain_only ? 0 : calls_per_file(install_run(true));
  double loop = calls_per_file(loop_run("--copy-loop"));
  double durable = plain_only ? 0 : calls_per_file(loop_run("--atomic-loop"));
  if (plain < 0 || atomic < 0 || loop < 0 || durable < 0) {
    printf("system calls per file: skipped (strace failed)\n");
    return;
  }
  printf(
      "system calls per file (strace -c -f, 2000 less 1000 files): install %.1f, loop %.1f; "
      "install --atomic %.1f, durable loop %.1f\n",
      plain, loop, atomic, durable);
}

}  // namespace

int main(int argc, char **argv) {
  // A floor alone, as a program of its own for counting its calls.
  if (argc == 4 && strcmp(argv[1], "--copy-loop") == 0) {
    copy_loop(argv[2], atoi(argv[3]));
    return 0;
  }
  if (argc == 4 && strcmp(argv[1], "--atomic-loop") == 0) {
    atomic_loop(argv[2], atoi(argv[3]));
    return 0;
  }
  if (argc > 1 && strcmp(argv[1], "--plain") == 0) {
    plain_only = true;
    argv[1] = argv[0];
    argc--;
    argv++;
  }
  int rounds = bench_rounds(argc, argv, 9);
  char self[4096];
  ssize_t self_length = readlink("/proc/self/exe", self, sizeof self - 1);
  if (self_length < 0) {
    bench_fail("/proc/self/exe");
  }
  self[self_length] = '\0';

  int status = 0;
  {
    temp_dir base("melvane-bench-install-");
    if (chdir(base.path.c_str()) != 0 || mkdir("src", 0755) != 0) {
      bench_fail("scratch directory");
    }
    std::vector<std::string> all = make_sources(4000);

    // Warm the caches and the program once.
    measure(std::vector<std::string>(all.begin(), all.begin() + 100), 1);

    printf(
        "install -t of N files of %zu bytes against a copy loop in one process\n"
        "(open, create exclusively, copy_file_range, fchmod, close both) and --atomic also\n"
        "against a durable loop (the same under a temporary name, fdatasync, renameat);\n"
        "medians of %d rounds, each ratio over the runs of one round (median q1-q3)\n",
        source_size, rounds);
    printf("%6s %9s %9s %19s %9s %19s %9s %19s\n", "files", "loop us/f", "inst us/f",
           "install/loop", "atom us/f", "--atomic/loop", "dura us/f", "--atomic/durable");
    double first[2] = {0, 0}, last[2] = {0, 0};
    double worst_plain = 0, worst_atomic = 0, worst_durable = 0;
    for (int count : {500, 1000, 2000, 4000}) {
      measurement m = measure(std::vector<std::string>(all.begin(), all.begin() + count), rounds);
      double loop = m.loop / count * 1e6, plain = m.install / count * 1e6,
             atomic = m.atomic / count * 1e6, durable = m.durable / count * 1e6;
      printf("%6d %9.2f %9.2f %5.3f %5.3f-%5.3f %9.2f %5.3f %5.3f-%5.3f %9.2f %5.3f %5.3f-%5.3f\n",
             count, loop, plain, m.install_to_loop.median, m.install_to_loop.q1,
             m.install_to_loop.q3, atomic, m.atomic_to_loop.median, m.atomic_to_loop.q1,
             m.atomic_to_loop.q3, durable, m.atomic_to_durable.median, m.atomic_to_durable.q1,
             m.atomic_to_durable.q3);
      if (count == 500) {
        first[0] = plain;
        first[1] = atomic;
      }
      last[0] = plain;
      last[1] = atomic;
      worst_plain = std::max(worst_plain, m.install_to_loop.median);
      worst_atomic = std::max(worst_atomic, m.atomic_to_loop.median);
      worst_durable = std::max(worst_durable, m.atomic_to_durable.median);
    }
    printf(
        "largest median ratio: install to the loop %.3f (target <= 1.12), --atomic to the "
        "durable loop %.3f (target <= 1.25); --atomic to the loop %.3f (the cost of fdatasync)\n",
        worst_plain, worst_durable, worst_atomic);
    printf(
        "cost per file at 4000 over at 500: install %.3f, install --atomic %.3f "
        "(linear: about 1)\n",
        last[0] / first[0], last[1] / first[1]);
    print_calls_per_file(all, self);
    if (chdir("/") != 0) {
      status = 1;
    }
  }
  return status;
}
