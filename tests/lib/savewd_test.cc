#include "savewd.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "support/cli.h"
#include "support/fixtures.h"

namespace {

bool in_dir(const std::string &path) {
  struct stat here, there;
  return stat(".", &here) == 0 && stat(path.c_str(), &there) == 0 && here.st_dev == there.st_dev &&
         here.st_ino == there.st_ino;
}

bool is_open(int fd) {
  return fcntl(fd, F_GETFD) >= 0;
}

// A start directory with a subdirectory, a symbolic link to it and a file.
struct start_tree {
  temp_dir dir;
  std::string start = dir / "start";
  start_tree(mode_t start_mode = 0755) {
    if (mkdir(start.c_str(), 0755) != 0 || mkdir((start + "/sub").c_str(), 0755) != 0 ||
        symlink("sub", (start + "/link").c_str()) != 0) {
      abort();
    }
    write_file(start + "/file", "x");
    chmod(start.c_str(), start_mode);
  }
};

TEST(savewd_test, initial_state_needs_nothing) {
  savewd wd;
  savewd_init(&wd);
  EXPECT_EQ(wd.state, wd_initial);
  EXPECT_FALSE(savewd_parent_waits(&wd));
  EXPECT_EQ(savewd_error(&wd), 0);
  EXPECT_EQ(savewd_restore(&wd, 0), 0);
  EXPECT_EQ(wd.state, wd_initial);
  savewd_finish(&wd);
  EXPECT_EQ(wd.state, wd_final);
}

TEST(savewd_test, saves_lazily_and_returns_through_the_descriptor) {
  start_tree tree;
  cwd_guard guard;
  ASSERT_EQ(chdir(tree.start.c_str()), 0);
  savewd wd;
  savewd_init(&wd);
  ASSERT_EQ(savewd_chdir(&wd, "sub", 0, nullptr), 0);
  EXPECT_EQ(wd.state, wd_moved_fd);
  int desc = wd.val.desc;
  EXPECT_GE(desc, 3);
  EXPECT_TRUE(in_dir(tree.start + "/sub"));
  EXPECT_EQ(savewd_restore(&wd, 0), 0);
  EXPECT_EQ(wd.state, wd_saved_fd);
  EXPECT_TRUE(in_dir(tree.start));
  // Saved once: a second change reuses the descriptor.
  ASSERT_EQ(savewd_chdir(&wd, "link", 0, nullptr), 0);
  EXPECT_EQ(wd.state, wd_moved_fd);
  EXPECT_EQ(wd.val.desc, desc);
  EXPECT_TRUE(in_dir(tree.start + "/sub"));
  savewd_finish(&wd);
  EXPECT_EQ(wd.state, wd_final);
  EXPECT_FALSE(is_open(desc));
  // Finished: changes are no longer undone.
  ASSERT_EQ(chdir(tree.start.c_str()), 0);
  EXPECT_EQ(savewd_chdir(&wd, "sub", 0, nullptr), 0);
  EXPECT_EQ(wd.state, wd_final);
  EXPECT_TRUE(in_dir(tree.start + "/sub"));
}

TEST(savewd_test, open_result_and_options) {
  start_tree tree;
  struct row {
    const char *name;
    const char *dir;
    int options;
    bool with_open_result;
    int result;
    int error_number;  // of the change, and of the open when one was made
    const char *ends_in;
    int state;
  };
  static const row rows[] = {
      {"open only", "sub", wd_open_only, true, 0, 0, "", wd_initial},
      {"open and enter", "sub", 0, true, 0, 0, "/sub", wd_moved_fd},
      {"no follow refuses a link", "link", wd_no_follow | wd_open_only, true, -1, ENOTDIR, "",
       wd_initial},
      {"no follow needs an open", "link", wd_no_follow, false, 0, 0, "/sub", wd_moved_fd},
      {"missing", "missing", 0, true, -1, ENOENT, "", wd_initial},
      {"not a directory", "file", 0, true, -1, ENOTDIR, "", wd_initial},
      {"missing without open", "missing", 0, false, -1, ENOENT, "", wd_saved_fd},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    cwd_guard guard;
    ASSERT_EQ(chdir(tree.start.c_str()), 0);
    savewd wd;
    savewd_init(&wd);
    int open_result[2] = {-7, -7};
    errno = 0;
    int result = savewd_chdir(&wd, r.dir, r.options, r.with_open_result ? open_result : nullptr);
    int error_number = result == 0 ? 0 : errno;
    EXPECT_EQ(result, r.result);
    EXPECT_EQ(error_number, r.error_number);
    if (r.with_open_result) {
      EXPECT_EQ(open_result[1], r.error_number);
      if (r.error_number == 0) {
        EXPECT_GE(open_result[0], 3);
        close(open_result[0]);
      } else {
        EXPECT_EQ(open_result[0], -1);
      }
    }
    EXPECT_TRUE(in_dir(tree.start + r.ends_in));
    EXPECT_EQ(wd.state, r.state);
    EXPECT_EQ(savewd_restore(&wd, 0), 0);
    EXPECT_TRUE(in_dir(tree.start));
    savewd_finish(&wd);
  }
}

// Uses up every descriptor the process may have.
void exhaust_descriptors() {
  struct rlimit few = {16, 16};
  CHILD_CHECK(setrlimit(RLIMIT_NOFILE, &few) == 0);
  while (open("/dev/null", O_RDONLY) >= 0) {
  }
  CHILD_CHECK(errno == EMFILE);
}

// When "." cannot be opened for another reason than permission (here: no
// descriptor left), the saver fails with that error and the working
// directory stays: a change could never be undone. Only a step down an
// absolute name, which does not depend on the start, is still made.
TEST(savewd_test, fails_when_the_start_cannot_be_saved) {
  start_tree tree;
  run_result result = run_in_child([&] {
    CHILD_CHECK(chdir(tree.start.c_str()) == 0);
    exhaust_descriptors();
    savewd wd;
    savewd_init(&wd);
    errno = 0;
    CHILD_CHECK(savewd_chdir(&wd, "sub", 0, nullptr) == -1 && errno == EMFILE);
    CHILD_CHECK(wd.state == wd_failed && savewd_error(&wd) == EMFILE);
    CHILD_CHECK(in_dir(tree.start));
    errno = 0;
    CHILD_CHECK(savewd_chdir(&wd, "sub", 0, nullptr) == -1 && errno == EMFILE);
    CHILD_CHECK(in_dir(tree.start));
    std::string sub = tree.start + "/sub";
    CHILD_CHECK(savewd_chdir(&wd, sub.c_str(), wd_absolute_walk, nullptr) == 0);
    CHILD_CHECK(in_dir(sub));
    errno = 0;
    CHILD_CHECK(savewd_restore(&wd, 0) == -1 && errno == EMFILE);
    savewd_finish(&wd);
    CHILD_CHECK(wd.state == wd_final);
  });
  EXPECT_EQ(result.status, 0) << result.err;
}

TEST(savewd_test, failed_return_moves_to_failed) {
  REQUIRE_ROOT();
  start_tree tree;
  unprivileged_user user = unprivileged();
  ASSERT_EQ(chown(tree.start.c_str(), user.uid, user.gid), 0);
  run_result result = run_as_unprivileged([&] {
    CHILD_CHECK(chdir(tree.start.c_str()) == 0);
    savewd wd;
    savewd_init(&wd);
    CHILD_CHECK(savewd_chdir(&wd, "sub", 0, nullptr) == 0);
    CHILD_CHECK(chmod(tree.start.c_str(), 0) == 0);
    errno = 0;
    CHILD_CHECK(savewd_restore(&wd, 0) == -1 && errno == EACCES);
    CHILD_CHECK(wd.state == wd_failed && savewd_error(&wd) == EACCES);
    errno = 0;
    CHILD_CHECK(savewd_restore(&wd, 0) == -1 && errno == EACCES);
    savewd_finish(&wd);
    CHILD_CHECK(wd.state == wd_final);
  });
  EXPECT_EQ(result.status, 0) << result.err;
}

// In a start directory that may be searched but not read, the change is made
// by a child; the parent stays, waits, and learns the child's status. Output
// buffered before the child exists is written once, and the child's own
// output reaches the pipe although it ends without the at-exit work. A
// child-termination signal ignored by whoever started the program does not
// cost the child's status.
TEST(savewd_test, forks_when_the_start_cannot_be_opened) {
  REQUIRE_ROOT();
  for (bool ignore_child_signal : {false, true}) {
    SCOPED_TRACE(ignore_child_signal ? "child-termination signal ignored" : "default disposition");
    start_tree tree(0711);
    run_result result = run_as_unprivileged([&] {
      if (ignore_child_signal) {
        signal(SIGCHLD, SIG_IGN);
      }
      CHILD_CHECK(chdir(tree.start.c_str()) == 0);
      printf("before\n");
      savewd wd;
      savewd_init(&wd);
      int r = savewd_chdir(&wd, "sub", 0, nullptr);
      if (r == 0) {
        CHILD_CHECK(wd.state == wd_forking && wd.val.child == 0);
        CHILD_CHECK(!savewd_parent_waits(&wd));
        CHILD_CHECK(in_dir(tree.start + "/sub"));
        printf("child\n");
        savewd_restore(&wd, 3);
        CHILD_CHECK(!"savewd_restore returned in the child");
      }
      CHILD_CHECK(r == -2);
      CHILD_CHECK(savewd_parent_waits(&wd));
      CHILD_CHECK(in_dir(tree.start));
      int status = savewd_restore(&wd, 0);
      CHILD_CHECK(wd.state == wd_forking && wd.val.child == -1);
      CHILD_CHECK(!savewd_parent_waits(&wd));
      CHILD_CHECK(savewd_restore(&wd, 0) == 0);
      printf("after %d\n", status);
      savewd_finish(&wd);
      CHILD_CHECK(wd.state == wd_final);
    });
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.out, "before\nchild\nafter 3\n");
  }
}

TEST(savewd_test, child_killed_by_signal_kills_the_parent) {
  REQUIRE_ROOT();
  start_tree tree(0711);
  run_result result = run_as_unprivileged([&] {
    CHILD_CHECK(chdir(tree.start.c_str()) == 0);
    savewd wd;
    savewd_init(&wd);
    if (savewd_chdir(&wd, "sub", 0, nullptr) == 0) {
      raise(SIGUSR1);
    }
    savewd_restore(&wd, 0);
    CHILD_CHECK(!"the parent survived");
  });
  EXPECT_EQ(result.signal, SIGUSR1) << result.err;
}

TEST(savewd_test, child_that_cannot_be_made_fails) {
  REQUIRE_ROOT();
  start_tree tree(0711);
  run_result result = run_as_unprivileged([&] {
    CHILD_CHECK(chdir(tree.start.c_str()) == 0);
    struct rlimit none = {0, 0};
    CHILD_CHECK(setrlimit(RLIMIT_NPROC, &none) == 0);
    savewd wd;
    savewd_init(&wd);
    errno = 0;
    CHILD_CHECK(savewd_chdir(&wd, "sub", 0, nullptr) == -1 && errno == EAGAIN);
    CHILD_CHECK(wd.state == wd_failed && savewd_error(&wd) == EAGAIN);
    CHILD_CHECK(in_dir(tree.start));
    errno = 0;
    CHILD_CHECK(savewd_restore(&wd, 0) == -1 && errno == EAGAIN);
    savewd_finish(&wd);
  });
  EXPECT_EQ(result.status, 0) << result.err;
}

// A saver used after savewd_finish is a fault of its caller, and the check
// says which one.
TEST(savewd_death_test, finished_saver_is_not_used_again) {
  struct case_row {
    const char *name;
    void (*misuse)(savewd *wd);
    const char *expected;
  };
  const case_row rows[] = {
      {"finished twice", [](savewd *wd) { savewd_finish(wd); }, "\\(a saver is finished once\\)"},
      {"restored after finishing", [](savewd *wd) { savewd_restore(wd, 0); },
       "\\(a finished saver is never restored\\)"},
  };
  for (const case_row &row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_DEATH(
        {
          savewd wd;
          savewd_init(&wd);
          savewd_finish(&wd);
          row.misuse(&wd);
        },
        std::string("internal check failed: unreachable code reached ") + row.expected);
  }
}

// The action of the operand tests: prints the operand, whether a relative
// operand found the start as working directory (or a saver that failed, which
// fails the operand, as directory creation does), and which process handled
// it; then enters the operand (a child made there goes on with the rest) and
// fails for names beginning with "fail".
struct operand_log {
  pid_t parent;
  std::string start;
};

int log_operand(char *operand, savewd *wd, const void *context) {
  auto *log = static_cast<const operand_log *>(context);
  bool absolute = operand[0] == '/';
  const char *where = absolute             ? "-"
                      : savewd_error(wd)   ? "failed"
                      : in_dir(log->start) ? "start"
                                           : "elsewhere";
  printf("%s:%s:%s\n", operand, where, getpid() == log->parent ? "P" : "C");
  if (!absolute && savewd_error(wd)) {
    return 1;
  }
  int r = savewd_chdir(wd, operand, absolute ? wd_absolute_walk : 0, nullptr);
  if (r == -2) {
    return 0;  // a child handles the operand
  }
  if (r != 0) {
    return 2;
  }
  return strncmp(operand, "fail", 4) == 0 ? 1 : 0;
}

struct operand_tree {
  start_tree tree;
  std::string abs = tree.dir / "abs";
  std::vector<std::string> words;
  explicit operand_tree(mode_t start_mode) : tree(0755) {
    for (const char *d : {"a", "fail", "c", "e"}) {
      mkdir((tree.start + "/" + d).c_str(), 0755);
    }
    mkdir(abs.c_str(), 0755);
    for (const char *d : {"b", "d", "f"}) {
      mkdir((abs + "/" + d).c_str(), 0755);
    }
    chmod(tree.start.c_str(), start_mode);
    words = {"a", abs + "/b", "fail", "c", abs + "/d", "e", abs + "/f"};
  }
};

// In the child: from the tree's start, runs every operand through the
// logging action and prints the resulting status.
void log_every_operand(operand_tree &ops) {
  CHILD_CHECK(chdir(ops.tree.start.c_str()) == 0);
  operand_log log{getpid(), ops.tree.start};
  std::vector<char *> argv;
  for (std::string &w : ops.words) {
    argv.push_back(w.data());
  }
  int status = for_each_dir_operand(argv.size(), argv.data(), log_operand, &log);
  printf("status %d\n", status);
}

TEST(for_each_dir_operand_test, returns_before_each_relative_operand) {
  operand_tree ops(0755);
  run_result result = run_in_child([&] { log_every_operand(ops); });
  EXPECT_EQ(result.status, 0) << result.err;
  std::string abs = ops.abs;
  EXPECT_EQ(result.out, "a:start:P\n" + abs + "/b:-:P\nfail:start:P\nc:start:P\n" + abs +
                            "/d:-:P\ne:start:P\n" + abs + "/f:-:P\nstatus 1\n");
}

// From a start that cannot be opened, each relative operand before the last
// one is handled by a child, together with the absolute operands after it;
// the failure inside a child reaches the status, and the parent never moves.
TEST(for_each_dir_operand_test, children_handle_operands_when_the_start_cannot_be_opened) {
  REQUIRE_ROOT();
  operand_tree ops(0711);
  run_result result = run_as_unprivileged([&] { log_every_operand(ops); });
  EXPECT_EQ(result.status, 0) << result.err;
  std::string abs = ops.abs;
  EXPECT_EQ(result.out, "a:start:P\n" + abs + "/b:-:C\nfail:start:P\nc:start:P\n" + abs +
                            "/d:-:C\ne:start:P\n" + abs + "/f:-:P\nstatus 1\n");
}

// A start that cannot be saved fails the relative operand that would have
// left it and every relative one after it, the last included, while
// absolute operands are still handled.
TEST(for_each_dir_operand_test, relative_operands_fail_once_the_start_is_lost) {
  operand_tree ops(0755);
  ops.words = {"a", ops.abs + "/b", "c", "e"};
  run_result result = run_in_child([&] {
    CHILD_CHECK(chdir(ops.tree.start.c_str()) == 0);
    exhaust_descriptors();
    log_every_operand(ops);
  });
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "a:start:P\n" + ops.abs + "/b:-:P\nc:failed:P\ne:failed:P\nstatus 2\n");
}

// Only absolute operands: the start is never saved.
TEST(for_each_dir_operand_test, absolute_operands_never_save) {
  operand_tree ops(0755);
  std::vector<std::string> words = {ops.abs + "/b", ops.abs + "/d"};
  std::vector<char *> argv;
  for (std::string &w : words) {
    argv.push_back(w.data());
  }
  cwd_guard guard;
  int seen_state = -1;
  // The context is const; the action writes through the pointer it holds.
  int *const seen = &seen_state;
  auto action = [](char *, savewd *wd, const void *context) {
    **static_cast<int *const *>(context) = wd->state;
    return 0;
  };
  EXPECT_EQ(for_each_dir_operand(argv.size(), argv.data(), action, &seen), 0);
  EXPECT_EQ(seen_state, wd_final);
}

}  // namespace
