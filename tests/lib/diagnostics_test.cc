// Program identity, diagnostics, memory exhaustion and the closing of the
// standard streams.
#include "diagnostics.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "exit_streams.h"
#include "support/cli.h"
#include "support/fixtures.h"
#include "support/held_window.h"
#include "xalloc.h"

namespace {

TEST(remember_program_name_test, derives_the_diagnostic_prefix) {
  struct row {
    const char *argv0;
    const char *name;
    const char *short_name;  // nullptr: unchanged
  };
  const row rows[] = {
      {"./install", "./install", nullptr},
      {"/usr/bin/install", "/usr/bin/install", nullptr},
      {"install", "install", nullptr},
      {"/some/dir/.libs/lt-install", "install", "install"},
      {"/some/dir/.libs/install", "install", nullptr},
      {"x/.libs/lt-", "", ""},
      {".libs/lt-install", ".libs/lt-install", nullptr},  // only six characters before the name
      {"/.libs/test", "test", nullptr},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.argv0);
    char *saved_short = program_invocation_short_name;
    remember_program_name(r.argv0);
    EXPECT_STREQ(invocation_name, r.name);
    EXPECT_STREQ(program_invocation_name, r.name);
    if (r.short_name != nullptr) {
      EXPECT_STREQ(program_invocation_short_name, r.short_name);
    } else {
      EXPECT_EQ(program_invocation_short_name, saved_short);
    }
    program_invocation_short_name = saved_short;
  }
}

TEST(remember_program_name_test, null_first_word_aborts) {
  run_result r = run_in_child([] { remember_program_name(nullptr); });
  EXPECT_EQ(r.signal, SIGABRT);
  EXPECT_EQ(r.err, "A NULL argv[0] was passed through an exec system call.\n");
  EXPECT_EQ(r.out, "");
}

TEST(report_formatted_error_test, formats_one_line_after_flushing_output) {
  run_result r = run_in_child([] {
    remember_program_name("prog");
    fputs("pending output", stdout);  // must appear before the diagnostic is written
    report_formatted_error(0, ENOENT, "cannot stat %s", "'x'");
    report_formatted_error(0, 0, "%s: %s and %%s", "a", "b");
    report_formatted_error(0, 0, "%d items of %.2s", 3, "xyz");
    report_formatted_error(0, 0, "%s", "");
  });
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "pending output");
  EXPECT_EQ(r.err,
            "prog: cannot stat 'x': No such file or directory\n"
            "prog: a: b and %s\n"
            "prog: 3 items of xy\n"
            "prog: \n");
}

// A translation may put the values in another order with numbered
// directives, in a message of texts only and in any other.
TEST(report_formatted_error_test, takes_numbered_directives) {
  run_result r = run_in_child([] {
    remember_program_name("prog");
    report_formatted_error(0, 0, "%2$s before %1$s", "first", "second");
    report_formatted_error(0, ENOENT, "%3$s, %1$s, %2$s, %1$s", "a", "b", "c");
    report_formatted_error(0, 0, "%2$s: %1$d%%", 7, "count");
    report_formatted_error(0, 0, "%4$s%3$s%2$s%1$s", "1", "2", "3", "4");
  });
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err,
            "prog: second before first\n"
            "prog: c, a, b, a: No such file or directory\n"
            "prog: count: 7%\n"
            "prog: 4321\n");
}

// A message of texts needs no memory beyond what the program holds: it is
// written even when every allocation fails, however long its values.
TEST(report_formatted_error_test, writes_texts_without_allocating) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer cannot run under an address-space limit";
#endif
  std::string long_value(200'000, 'v');
  run_result r = run_in_child([&long_value] {
    remember_program_name("prog");
    // Take every byte of address space the limit leaves.
    rlimit space = {256 << 20, 256 << 20};
    setrlimit(RLIMIT_AS, &space);
    for (size_t size = 64 << 20; size >= 16; size /= 2) {
      void *block;
      do {
        block = malloc(size);
        // Keeps the compiler from dropping the unused blocks.
        asm volatile("" : : "r"(block) : "memory");
      } while (block != nullptr);
    }
    report_formatted_error(0, 0, "%2$s [%1$s]", long_value.c_str(), "long");
  });
  EXPECT_EQ(r.signal, 0);
  EXPECT_TRUE(r.err == "prog: long [" + long_value + "]\n") << r.err.substr(0, 80);
}

TEST(report_formatted_error_test, exits_with_a_non_zero_status) {
  run_result r = run_in_child([] {
    remember_program_name("prog");
    report_formatted_error(4, EACCES, "cannot open %s", "f");
    fputs("not reached\n", stderr);
  });
  EXPECT_EQ(r.status, 4);
  EXPECT_EQ(r.err, "prog: cannot open f: Permission denied\n");
}

TEST(die_out_of_memory_test, exits_with_the_failure_status) {
  for (int status : {1, 2}) {
    SCOPED_TRACE(status);
    run_result r = run_in_child([status] {
      remember_program_name("prog");
      failure_exit_status = status;
      die_out_of_memory();
    });
    EXPECT_EQ(r.status, status);
    EXPECT_EQ(r.err, "prog: memory exhausted\n");
  }
}

// Lines already buffered for standard output come first; the line is the
// text prepared at start-up, and no at-exit work runs (it could need memory).
TEST(die_out_of_memory_test, flushes_output_and_runs_no_exit_handler) {
  run_result r = run_in_child([] {
    remember_program_name("prog");
    prepare_out_of_memory_report();
    atexit([] { fputs("exit handler\n", stderr); });
    fputs("pending line\n", stdout);
    die_out_of_memory();
  });
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "pending line\n");
  EXPECT_EQ(r.err, "prog: memory exhausted\n");
}

TEST(die_out_of_memory_test, is_reached_from_every_allocation_wrapper) {
  run_result r = run_in_child([] {
    remember_program_name("prog");
    failure_exit_status = 2;
    xnmalloc(SIZE_MAX / 2, 3);  // the size overflows
  });
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "prog: memory exhausted\n");
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer's operator new ends the process itself";
#endif
  r = run_in_child([] {
    remember_program_name("prog");
    install_new_handler();
    std::string huge;
    huge.reserve(huge.max_size() - 1);
  });
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "prog: memory exhausted\n");
}

TEST(close_stream_checked_test, reports_lost_output_only) {
  // Output pending for a full device: the flush fails with ENOSPC.
  FILE *full = fopen("/dev/full", "w");
  ASSERT_NE(full, nullptr);
  fputs("data", full);
  errno = 0;
  EXPECT_EQ(close_stream_checked(full), -1);
  EXPECT_EQ(errno, ENOSPC);

  // A stream whose descriptor is already closed is fine while nothing was written.
  int fd = open("/dev/null", O_WRONLY);
  FILE *unused = fdopen(fd, "w");
  ASSERT_NE(unused, nullptr);
  close(fd);
  EXPECT_EQ(close_stream_checked(unused), 0);

  // An earlier error indicator alone fails without a system error text.
  temp_dir dir;
  FILE *marked = fopen((dir / "f").c_str(), "w");
  ASSERT_NE(marked, nullptr);
  EXPECT_EQ(fgetc(marked), EOF);  // reading a write-only stream sets the error indicator
  ASSERT_NE(ferror(marked), 0);
  EXPECT_EQ(close_stream_checked(marked), -1);
  EXPECT_EQ(errno, 0);
}

TEST(finish_standard_output_test, write_error_becomes_the_failure_status) {
  run_result r = run_in_child([] {
    remember_program_name("prog");
    failure_exit_status = 2;
    int full = open("/dev/full", O_WRONLY);
    dup2(full, 1);
    atexit(finish_standard_output);
    fputs("lost", stdout);
    exit(0);
  });
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "prog: write error: No space left on device\n");
}

TEST(finish_standard_output_test, closed_output_is_no_error_when_nothing_was_written) {
  run_result r = run_in_child([] {
    remember_program_name("prog");
    close(1);
    atexit(finish_standard_output);
    exit(0);
  });
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
}

TEST(finish_standard_streams_test, gives_back_unread_input_of_a_seekable_standard_input) {
  temp_dir dir;
  write_file(dir / "in", "first line\nsecond line\n");
  // The child's standard input shares this open file, and so its offset.
  int in = open((dir / "in").c_str(), O_RDONLY);
  ASSERT_GE(in, 0);
  run_result r = run_in_child([in] {
    remember_program_name("prog");
    dup2(in, 0);
    char line[64];
    if (fgets(line, sizeof line, stdin) == nullptr) {
      _exit(3);  // reads ahead the whole file
    }
    atexit(finish_standard_streams);
    exit(0);
  });
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(lseek(in, 0, SEEK_CUR), 11);
  close(in);
}

// The lines a program run writes to standard error: its argument vector
// and what it says.
struct diagnostic_run {
  std::vector<std::string> argv;
  std::vector<std::string> lines;
};

// Runs of both programs, each failing with diagnostics: install with
// count missing sources of long names, test with a long invalid integer.
std::vector<diagnostic_run> failing_runs(const temp_dir &dir, int installs, int tests, int count) {
  std::vector<diagnostic_run> runs;
  for (int i = 0; i < installs; i++) {
    diagnostic_run run = {{install_program(), "-t", dir.path}, {}};
    for (int j = 0; j < count; j++) {
      std::string name = dir / ("missing-" + std::to_string(i) + "-" + std::to_string(j) + "-" +
                                std::string(120, 'n'));
      run.argv.push_back(name);
      run.lines.push_back(std::string(install_program()) + ": cannot stat '" + name +
                          "': No such file or directory");
    }
    runs.push_back(run);
  }
  for (int i = 0; i < tests; i++) {
    std::string word = std::to_string(i) + std::string(150, 'x');
    runs.push_back({{test_program(), "1", "-eq", word},
                    {std::string(test_program()) + ": invalid integer '" + word + "'"}});
  }
  return runs;
}

// Many failing programs share one pipe for their diagnostics, as the jobs
// of a parallel build share a terminal or log: every line arrives whole.
TEST(diagnostic_lines_test, many_programs_on_one_pipe_keep_every_line_whole) {
  temp_dir dir;
  std::vector<diagnostic_run> runs = failing_runs(dir, 24, 200, 60);
  int channel[2];
  ASSERT_EQ(pipe2(channel, O_CLOEXEC), 0);
  char *env[] = {const_cast<char *>("LC_ALL=C"), nullptr};
  std::vector<pid_t> children;
  for (diagnostic_run &run : runs) {
    std::vector<char *> argv;
    for (std::string &word : run.argv) {
      argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
      int null_fd = open("/dev/null", O_RDWR);
      dup2(null_fd, 0);
      dup2(null_fd, 1);
      dup2(channel[1], 2);
      execve(argv[0], argv.data(), env);
      _exit(127);
    }
    ASSERT_GT(pid, 0);
    children.push_back(pid);
  }
  close(channel[1]);
  std::string all;
  char buffer[65536];
  ssize_t got;
  while ((got = read(channel[0], buffer, sizeof buffer)) > 0) {
    all.append(buffer, got);
  }
  close(channel[0]);
  for (pid_t pid : children) {
    int status;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
  }

  std::map<std::string, int> expected;
  for (const diagnostic_run &run : runs) {
    for (const std::string &line : run.lines) {
      expected[line]++;
    }
  }
  std::map<std::string, int> seen;
  std::istringstream stream(all);
  int broken = 0;
  for (std::string line; std::getline(stream, line);) {
    if (expected.count(line) == 0 && broken++ < 3) {
      ADD_FAILURE() << "a broken line: " << line;
    }
    seen[line]++;
  }
  EXPECT_EQ(broken, 0);
  EXPECT_TRUE(seen == expected) << "lines are missing or repeated";
}

// Each diagnostic is one system call on standard error, also the misuse
// report of the option parser, the usage hint and the write error at exit;
// output already buffered comes first.
TEST(diagnostic_lines_test, each_line_is_one_write) {
  REQUIRE_STRACE();
  temp_dir dir;
  write_file(dir / "src", "data\n");
  ASSERT_EQ(mkdir((dir / "into").c_str(), 0755), 0);
  struct row {
    const char *name;
    std::vector<std::string> argv;
    const char *out_path;  // nullptr: a pipe
    int lines;
  };
  const row rows[] = {
      {"test", {test_program(), "1", "-eq", "x"}, nullptr, 1},
      {"install",
       {install_program(), "-v", "-t", dir / "into", dir / "src", "missing", "gone"},
       nullptr,
       2},
      {"misuse", {install_program(), "--bogus"}, nullptr, 2},
      {"write error at exit", {install_program(), "-v", dir / "src", dir / "dest"}, "/dev/full", 1},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    std::string trace = dir / "trace";
    run_options options;
    if (r.out_path != nullptr) {
      options.out = stream_setup::file;
      options.out_path = r.out_path;
    }
    run_result result =
        run_traced({"-s", "0", "-e", "trace=write,writev,pwrite64", "-o", trace}, r.argv[0],
                   std::vector<std::string>(r.argv.begin() + 1, r.argv.end()), options);
    ASSERT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), r.lines) << result.err;
    std::istringstream calls(read_file(trace));
    int on_error = 0;
    bool output_after_error = false;
    for (std::string call; std::getline(calls, call);) {
      if (call.find("(2,") != std::string::npos) {
        on_error++;
      } else if (call.find("(1,") != std::string::npos && on_error > 0) {
        output_after_error = true;
      }
    }
    EXPECT_EQ(on_error, r.lines) << read_file(trace);
    EXPECT_FALSE(output_after_error) << read_file(trace);
  }
}

// A line longer than standard error's buffer is written in pieces, but
// whole and once.
TEST(diagnostic_lines_test, a_longer_line_arrives_whole) {
  temp_dir dir;
  std::string name(12'000, 'n');
  run_options options;
  options.argv0 = "install";
  run_result r = run_program(install_program(), {"-t", dir.path, name}, options);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err == "install: cannot stat '" + name + "': File name too long\n")
      << r.err.substr(0, 100) << " ... " << r.err.size() << " bytes";
}

}  // namespace
