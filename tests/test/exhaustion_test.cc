// Both programs under address-space limits swept in 4 KiB steps across the
// band where they start (in German, with their catalogue) but run short of
// memory for their input: every run ends by an exit, never by a signal, and
// says either exactly what it says with memory to spare, or the lines it had
// written by then followed by the German "memory exhausted" report. And
// coarsely from below their start in three languages: from the lowest limit
// at which a run speaks the user's language, every run does.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/cli.h"
#include "support/fixtures.h"

namespace {

using words = std::vector<std::string>;

struct outcome {
  int status = -1;  // -1 when ended by a signal
  int signal = 0;
  std::string err;
};

bool operator==(const outcome &a, const outcome &b) {
  return a.status == b.status && a.signal == b.signal && a.err == b.err;
}

// One program run: the program, its operands, its environment and working
// directory, how many runs of it may go on at once, and its stack limit
// (large, so that long argument lists fit).
struct invocation {
  std::string program;
  words args;
  std::vector<std::string> env;
  std::string cwd;
  size_t parallel = 4;
  long stack_limit = 64L << 20;
};

// Runs the invocation once under each of the address-space limits (bytes;
// 0: none), a few at a time. Standard error is kept; standard input and
// output are /dev/null.
std::vector<outcome> run_limited(const invocation &run, const std::vector<long> &limits) {
  std::vector<std::string> argv_words = {run.program};
  argv_words.insert(argv_words.end(), run.args.begin(), run.args.end());
  std::vector<char *> argv;
  for (std::string &w : argv_words) {
    argv.push_back(w.data());
  }
  argv.push_back(nullptr);
  std::vector<std::string> env_words = run.env;
  std::vector<char *> envp;
  for (std::string &e : env_words) {
    envp.push_back(e.data());
  }
  envp.push_back(nullptr);

  struct child {
    pid_t pid;
    int err_fd;
    size_t index;
  };
  std::vector<outcome> outcomes(limits.size());
  std::vector<child> running;
  size_t next = 0;
  while (next < limits.size() || !running.empty()) {
    while (next < limits.size() && running.size() < run.parallel) {
      int err_fd = memfd_create("stderr", MFD_CLOEXEC);
      if (err_fd < 0) {
        ADD_FAILURE() << "memfd_create: " << strerror(errno);
        return outcomes;
      }
      long limit = limits[next];
      pid_t pid = fork();
      if (pid == 0) {
        int null_fd = open("/dev/null", O_RDWR);
        dup2(null_fd, 0);
        dup2(null_fd, 1);
        dup2(err_fd, 2);
        if (!run.cwd.empty() && chdir(run.cwd.c_str()) != 0) {
          _exit(126);
        }
        rlimit stack = {static_cast<rlim_t>(run.stack_limit), static_cast<rlim_t>(run.stack_limit)};
        setrlimit(RLIMIT_STACK, &stack);
        rlimit space = {static_cast<rlim_t>(limit), static_cast<rlim_t>(limit)};
        if (limit != 0 && setrlimit(RLIMIT_AS, &space) != 0) {
          _exit(126);
        }
        execve(argv[0], argv.data(), envp.data());
        _exit(126);
      }
      running.push_back({pid, err_fd, next++});
    }
    int wstatus;
    pid_t done = waitpid(-1, &wstatus, 0);
    if (done < 0) {
      if (errno == EINTR) {
        continue;
      }
      ADD_FAILURE() << "waitpid: " << strerror(errno);
      return outcomes;
    }
    for (size_t i = 0; i < running.size(); i++) {
      if (running[i].pid != done) {
        continue;
      }
      outcome &o = outcomes[running[i].index];
      if (WIFEXITED(wstatus)) {
        o.status = WEXITSTATUS(wstatus);
      } else if (WIFSIGNALED(wstatus)) {
        o.signal = WTERMSIG(wstatus);
      }
      char buffer[4096];
      ssize_t got;
      off_t offset = 0;
      while ((got = pread(running[i].err_fd, buffer, sizeof buffer, offset)) > 0) {
        o.err.append(buffer, got);
        offset += got;
      }
      close(running[i].err_fd);
      running.erase(running.begin() + i);
      break;
    }
  }
  return outcomes;
}

// The lowest limit (a multiple of 4 KiB) from which the invocation gives
// what it gives without a limit, found by bisection; 0 when none below
// 256 MiB does.
long lowest_working_limit(const invocation &run, const outcome &reference) {
  long low = 1 << 20, high = 256L << 20;
  if (!(run_limited(run, {high})[0] == reference)) {
    return 0;
  }
  while (high - low > 4096) {
    long middle = (low + high) / 2 / 4096 * 4096;
    (run_limited(run, {middle})[0] == reference ? high : low) = middle;
  }
  return high;
}

struct sweep_totals {
  size_t runs = 0;
  size_t exhausted = 0;  // runs that reported exhausted memory
  size_t finished = 0;   // runs that did what they do without a limit
};

// Checks one run: it exited, and either did exactly what it does without a
// limit, or wrote lines of that standard error and then the exhaustion
// report with the failure status.
void check_run(const outcome &run, const outcome &reference, const std::string &exhausted_line,
               int failure_status, long limit, sweep_totals &totals) {
  totals.runs++;
  SCOPED_TRACE("limit " + std::to_string(limit));
  EXPECT_EQ(run.signal, 0) << "ended by signal " << run.signal;
  if (run == reference) {
    totals.finished++;
    return;
  }
  size_t cut = run.err.size() >= exhausted_line.size() ? run.err.size() - exhausted_line.size() : 0;
  bool reports_exhaustion = run.err.compare(cut, std::string::npos, exhausted_line) == 0 &&
                            reference.err.compare(0, cut, run.err, 0, cut) == 0 &&
                            (cut == 0 || run.err[cut - 1] == '\n');
  if (run.signal == 0 && run.status == failure_status && reports_exhaustion) {
    totals.exhausted++;
    return;
  }
  ADD_FAILURE() << "status " << run.status << ", standard error:\n"
                << run.err.substr(0, 400) << "\nexpected\n"
                << reference.err.substr(0, 400) << "\nor (after some of those lines) "
                << exhausted_line;
}

// Sweeps the limits from the band's start: the lowest limit at which probe
// (the same program and nearly the same argument vector, but failing at once
// with a short translated diagnostic) has started in the locale, plus a
// margin for the random placement of the stack. Every step is run once; the
// sweep ends once 8 steps in a row have finished. Within two steps of each
// change of outcome (where the memory runs out at the very end, around the
// last allocation or the report, the place of every fault seen) each step
// is run 25 times more, often enough to see a fault of one run in 25.
sweep_totals sweep(const invocation &run, const invocation &probe,
                   const std::string &exhausted_line, int failure_status) {
  sweep_totals totals;
  outcome reference = run_limited(run, {0})[0];
  outcome probe_reference = run_limited(probe, {0})[0];
  EXPECT_EQ(reference.signal, 0);
  EXPECT_NE(probe_reference.err.find("»"), std::string::npos)
      << "the probe does not speak German: " << probe_reference.err;
  long start = lowest_working_limit(probe, probe_reference);
  if (start == 0) {
    ADD_FAILURE() << "the probe never starts";
    return totals;
  }
  // The stack starts at a random offset within a few pages: start where
  // the probe works every time.
  start += 8 * 4096;
  for (int attempt = 0; attempt < 8; attempt++) {
    std::vector<outcome> tries = run_limited(probe, std::vector<long>(8, start));
    bool all = true;
    for (const outcome &o : tries) {
      all = all && o == probe_reference;
    }
    if (all) {
      break;
    }
    start += 4 * 4096;
  }

  const int max_steps = 2048;  // 8 MiB
  std::vector<bool> finished_at;
  int finished_run = 0;
  for (int step = 0; step < max_steps && finished_run < 8; step += 16) {
    std::vector<long> limits;
    for (int s = step; s < step + 16; s++) {
      limits.push_back(start + s * 4096L);
    }
    std::vector<outcome> outcomes = run_limited(run, limits);
    for (size_t i = 0; i < outcomes.size(); i++) {
      check_run(outcomes[i], reference, exhausted_line, failure_status, limits[i], totals);
      finished_at.push_back(outcomes[i] == reference);
      finished_run = finished_at.back() ? finished_run + 1 : 0;
    }
  }
  EXPECT_GE(finished_run, 8) << "the sweep never finished";

  std::vector<long> limits;
  for (size_t i = 0; i < finished_at.size(); i++) {
    bool near_change = false;
    for (size_t j = i >= 3 ? i - 2 : 1; j <= i + 3 && j < finished_at.size(); j++) {
      near_change = near_change || finished_at[j] != finished_at[j - 1];
    }
    for (int r = 0; r < (near_change ? 25 : 0); r++) {
      limits.push_back(start + static_cast<long>(i) * 4096);
    }
  }
  std::vector<outcome> outcomes = run_limited(run, limits);
  for (size_t i = 0; i < outcomes.size(); i++) {
    check_run(outcomes[i], reference, exhausted_line, failure_status, limits[i], totals);
  }
  return totals;
}

words repeated(int count, const std::string &word) {
  return words(count, word);
}

words joined(std::initializer_list<words> parts) {
  words all;
  for (const words &part : parts) {
    all.insert(all.end(), part.begin(), part.end());
  }
  return all;
}

// Under a stack limit too small for what a program may need, it says so at
// start-up instead of ending by a signal later, in the middle of its work or
// of a diagnostic.
TEST(stack_limit_test, too_small_a_limit_is_exhausted_memory) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer needs more stack than these limits";
#endif
  words deep = joined({repeated(500, "("), {"1", "-eq", "x"}});
  struct row {
    const char *program;
    words args;
    int failure_status;
  };
  const row rows[] = {
      {test_program(), deep, 2},
      {install_program(), {"-m", "bogus", "a", "b"}, 1},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.program);
    invocation run = {r.program, r.args, {"LC_ALL=C"}, "", 4};
    outcome reference = run_limited(run, {0})[0];
    const std::string exhausted = std::string(r.program) + ": memory exhausted\n";
    sweep_totals totals;
    // (Below 32 KiB the dynamic loader itself may run out of stack.)
    for (long stack_limit = 32 << 10; stack_limit <= 512 << 10; stack_limit += 4 << 10) {
      run.stack_limit = stack_limit;
      for (const outcome &o : run_limited(run, std::vector<long>(4, 0))) {
        check_run(o, reference, exhausted, r.failure_status, stack_limit, totals);
      }
    }
    EXPECT_GT(totals.exhausted, 0u);
    EXPECT_GT(totals.finished, 0u);
  }
}

// Makes directory a mount point seen only in this process's mount
// namespace: when nothing is installed there yet, a small scratch file
// system over the nearest existing directory above it holds it.
bool make_mount_point(const std::string &directory) {
  struct stat st;
  if (stat(directory.c_str(), &st) == 0) {
    return S_ISDIR(st.st_mode);
  }
  std::string parent = directory;
  while (stat(parent.c_str(), &st) != 0) {
    parent.erase(parent.rfind('/'));
  }
  if (parent.empty() || parent == "/usr" ||
      mount("melvane-catalogues", parent.c_str(), "tmpfs", 0, "size=1m") != 0) {
    return false;
  }
  for (size_t slash = parent.size() + 1; slash != std::string::npos;) {
    slash = directory.find('/', slash + 1);
    if (mkdir(directory.substr(0, slash).c_str(), 0755) != 0 && errno != EEXIST) {
      return false;
    }
  }
  return true;
}

class exhaustion_sweep_test : public ::testing::Test {
 protected:
  void SetUp() override {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer cannot run under an address-space limit";
#endif
    REQUIRE_ROOT();
    locales = compiled_locale("de_DE.UTF-8", "de_DE", "UTF-8");
    if (locales.empty()) {
      GTEST_SKIP() << "no de_DE locale sources or no localedef";
    }
    // The programs read their catalogues from the directory they were built
    // with: in a mount namespace of this test process alone, the build
    // tree's catalogues are bound over it. They hide the C library's
    // catalogues too: under the tightest limits the C library cannot map
    // its own, and the outcomes to compare with are those of runs without
    // a limit, so its error texts stay English in every run.
    std::string catalogues = std::string(MELVANE_BINARY_DIR) + "/po";
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        !make_mount_point(MELVANE_TEST_LOCALEDIR) ||
        mount(catalogues.c_str(), MELVANE_TEST_LOCALEDIR, nullptr, MS_BIND, nullptr) != 0 ||
        mount(catalogues.c_str(), "/usr/share/locale", nullptr, MS_BIND, nullptr) != 0) {
      GTEST_SKIP() << "cannot bind the catalogues over " << MELVANE_TEST_LOCALEDIR << ": "
                   << strerror(errno);
    }
  }

  std::vector<std::string> german() const {
    return {"LOCPATH=" + locales, "LC_ALL=de_DE.UTF-8", "PATH=/usr/bin:/bin"};
  }

  std::string locales;
};

// test: the deep expressions run short while they are read, or just after,
// when the syntax error is reported.
TEST_F(exhaustion_sweep_test, test_with_deep_expressions) {
  std::string invalid_integer(100'000, '7');
  invalid_integer.back() = 'x';
  struct row {
    const char *name;
    words args;
  };
  const row rows[] = {
      {"groups opened before a lone word", joined({repeated(200'000, "("), {"x"}})},
      {"an invalid integer in groups",
       joined({repeated(100'000, "("), {"1", "-eq", invalid_integer}, repeated(100'000, ")")})},
      {"a conjunction in groups",
       joined({repeated(200'000, "("), {"x", "-a", "x"}, repeated(200'000, ")")})},
  };
  const std::string exhausted = std::string(test_program()) + ": Speicher erschöpft\n";
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    invocation run = {test_program(), r.args, german(), ""};
    // An invalid integer first: reported before anything is read.
    invocation probe = run;
    probe.args[0] = "1";
    probe.args[1] = "-eq";
    probe.args[2] = "y";
    sweep_totals totals = sweep(run, probe, exhausted, 2);
    EXPECT_GT(totals.exhausted, 0u) << "no run was short of memory";
    EXPECT_GT(totals.finished, 0u);
    printf("%s: %zu runs, %zu short of memory\n", r.name, totals.runs, totals.exhausted);
  }
}

// A locale whose category other than the character set and messages cannot
// be loaded, as collation tables cannot when memory is short: the
// diagnostics still come in the language and character set of the locale.
TEST_F(exhaustion_sweep_test, messages_need_only_their_own_categories) {
  invocation run = {test_program(),
                    {"1", "-eq", "y"},
                    {"LOCPATH=" + locales, "LANG=de_DE.UTF-8", "LC_COLLATE=xx_XX.UTF-8"},
                    ""};
  std::vector<outcome> results = run_limited(run, {0});
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].status, 2);
  EXPECT_EQ(results[0].err, std::string(test_program()) + ": ungültige Ganzzahl »y«\n");
}

// install: a thousand sources with long names into a directory, half of
// them missing, so that file errors are reported while memory runs short.
TEST_F(exhaustion_sweep_test, install_with_many_long_operands) {
  temp_dir dir;
  ASSERT_EQ(mkdir((dir / "into").c_str(), 0755), 0);
  words args = {"-t", dir / "into"};
  for (int i = 0; i < 1000; i++) {
    std::string name = dir / ("source-" + std::to_string(i) + "-" + std::string(200, 'n'));
    if (i % 2 == 0) {
      write_file(name, "data\n");
    }
    args.push_back(name);
  }
  // One run at a time: they install into the same directory.
  invocation run = {install_program(), args, german(), dir.path, 1};
  invocation probe = run;
  probe.args.insert(probe.args.begin(), {"-m", "bogus"});
  const std::string exhausted = std::string(install_program()) + ": Speicher erschöpft\n";
  sweep_totals totals = sweep(run, probe, exhausted, 1);
  EXPECT_GT(totals.exhausted, 0u) << "no run was short of memory";
  EXPECT_GT(totals.finished, 0u);
  printf("%zu runs, %zu short of memory\n", totals.runs, totals.exhausted);
}

// How a run under a limit spoke.
enum class speech {
  not_started,  // no word of the program: it could not be loaded
  translated,   // as without a limit, or its first lines and the translated report
  other,        // English, or anything else
};

speech classify(const outcome &run, const outcome &reference, const std::string &exhausted_line) {
  if (run == reference) {
    return speech::translated;
  }
  size_t cut = run.err.size() >= exhausted_line.size() ? run.err.size() - exhausted_line.size() : 0;
  if (run.signal == 0 && run.err.compare(cut, std::string::npos, exhausted_line) == 0 &&
      reference.err.compare(0, cut, run.err, 0, cut) == 0 &&
      (cut == 0 || run.err[cut - 1] == '\n')) {
    return speech::translated;
  }
  if (run.err.find(": error while loading shared libraries: ") != std::string::npos ||
      (run.status == 126 && run.err.empty())) {
    return speech::not_started;
  }
  return speech::other;
}

// Both programs speak the user's language at every address-space limit
// from the lowest at which they speak it at all: a limit that leaves room
// for the character set, the messages and the catalogues never loses them
// to a larger category (collation) that fits only partly. Swept in coarse
// steps from below the programs' start until they no longer run short, in
// languages of different catalogues and collation tables.
TEST_F(exhaustion_sweep_test, translated_at_every_limit_from_the_lowest) {
  struct language {
    const char *locale;
    const char *source;
    const char *exhausted;  // the translation of "memory exhausted"
  };
  const language languages[] = {
      {"de_DE.UTF-8", "de_DE", "Speicher erschöpft"},
      {"ru_RU.UTF-8", "ru_RU", "память исчерпана"},
      {"zh_CN.UTF-8", "zh_CN", "内存耗尽"},
  };
  temp_dir dir;
  ASSERT_EQ(mkdir((dir / "into").c_str(), 0755), 0);
  words many = {"-t", dir / "into"};
  for (int i = 0; i < 1000; i++) {
    many.push_back(dir / ("missing-" + std::to_string(i) + "-" + std::string(100, 'n')));
  }
  struct program_run {
    const char *program;
    words args;
  };
  const program_run programs[] = {
      {test_program(), {"1", "-eq", "x"}},
      {install_program(), many},
  };
  const long step = 32 << 10;
  for (const language &l : languages) {
    SCOPED_TRACE(l.locale);
    std::string root = compiled_locale(l.locale, l.source, "UTF-8");
    if (root.empty()) {
      ADD_FAILURE() << "cannot compile " << l.locale;
      continue;
    }
    long locale_size = 0;
    for (const char *category : {"LC_CTYPE", "LC_COLLATE", "LC_TIME", "LC_NUMERIC", "LC_MONETARY",
                                 "LC_MESSAGES/SYS_LC_MESSAGES", "LC_PAPER", "LC_NAME", "LC_ADDRESS",
                                 "LC_TELEPHONE", "LC_MEASUREMENT", "LC_IDENTIFICATION"}) {
      locale_size += stat_path(root + "/" + l.locale + "/" + category).st_size;
    }
    for (const program_run &p : programs) {
      SCOPED_TRACE(p.program);
      invocation run = {
          p.program, p.args, {"LOCPATH=" + root, std::string("LANG=") + l.locale}, ""};
      invocation english = run;
      english.env = {"LC_ALL=C"};
      outcome reference = run_limited(run, {0})[0];
      outcome untranslated = run_limited(english, {0})[0];
      ASSERT_NE(reference.err.substr(0, 80), untranslated.err.substr(0, 80))
          << "no translation without a limit";
      const std::string exhausted = std::string(p.program) + ": " + l.exhausted + "\n";
      long lowest = 0;
      int finished_run = 0;
      int untranslated_runs = 0;  // above lowest
      // Up to where the whole locale fits beside what the run needs at its
      // lowest, and the run no longer runs short.
      auto done = [&](long base) {
        return finished_run >= 8 && lowest != 0 && base > lowest + locale_size + (1L << 20);
      };
      for (long base = 2L << 20; base < (64L << 20) && !done(base); base += 16 * step) {
        std::vector<long> limits;
        for (int s = 0; s < 16; s++) {
          limits.push_back(base + s * step);
        }
        std::vector<outcome> outcomes = run_limited(run, limits);
        for (size_t i = 0; i < outcomes.size(); i++) {
          speech said = classify(outcomes[i], reference, exhausted);
          finished_run = outcomes[i] == reference ? finished_run + 1 : 0;
          if (said == speech::translated && lowest == 0) {
            lowest = limits[i];
          } else if (said != speech::translated && lowest != 0 && untranslated_runs++ < 3) {
            ADD_FAILURE() << "limit " << limits[i] << " above the lowest translated one (" << lowest
                          << "): status " << outcomes[i].status << ", signal " << outcomes[i].signal
                          << ", standard error:\n"
                          << outcomes[i].err.substr(0, 300);
          }
        }
      }
      EXPECT_NE(lowest, 0) << "never translated";
      EXPECT_EQ(untranslated_runs, 0);
      EXPECT_TRUE(done(64L << 20)) << "the sweep never finished";
    }
  }
}

}  // namespace
