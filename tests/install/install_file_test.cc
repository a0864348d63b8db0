// Installing one file: the strip program protocol and the output around it,
// timestamps, owner before mode, the failures of each step, and -D.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "install_run.h"

namespace {

struct install_file_test : install_sources {
  // A strip program that appends its arguments to the file log.
  std::string recorder() {
    return write_script("recorder", "printf '%s\\n' \"$@\" >> '" + at("log") + "'\n");
  }

  // Sets both times of name to a fixed moment with a nanosecond part.
  void set_old_times(const std::string &name) {
    const struct timespec times[2] = {{1000000000, 123456789}, {1100000000, 987654321}};
    ASSERT_EQ(utimensat(AT_FDCWD, at(name).c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  }
  void expect_old_times(const std::string &name) {
    struct stat st = stat_path(at(name));
    EXPECT_EQ(st.st_atim.tv_sec, 1000000000);
    EXPECT_EQ(st.st_atim.tv_nsec, 123456789);
    EXPECT_EQ(st.st_mtim.tv_sec, 1100000000);
    EXPECT_EQ(st.st_mtim.tv_nsec, 987654321);
  }
};

// The strip program runs in a private directory of the destination's
// directory, on the file named by the destination's final component.
TEST_F(install_file_test, strip_program_gets_the_destination_name) {
  std::string strip = recorder();
  run_result r = install({"-s", "--strip-program=" + strip, "--", "a", "-x"});
  EXPECT_EQ(r.status, 0) << r.err;
  r = install({"-s", "--strip-program", strip, "a", "b", "d"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(at("log")), "./-x\na\nb\n");
  EXPECT_EQ(mode_of("-x"), 0755u);

  // The default program is "strip", looked up through the search path.
  unlink(at("log").c_str());
  mkdir(at("bin").c_str(), 0755);
  ASSERT_EQ(rename(strip.c_str(), at("bin/strip").c_str()), 0);
  run_options o;
  o.env = {"LC_ALL=C", "PATH=" + at("bin") + ":/usr/bin:/bin"};
  r = install({"-s", "a", "c"}, o);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(at("log")), "c\n");

  // A program named relative to the working directory is still found.
  unlink(at("log").c_str());
  r = install({"-s", "--strip-program=bin/strip", "a", "d/e"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(at("log")), "e\n");
}

TEST_F(install_file_test, a_failed_strip_removes_the_destination) {
  struct strip_case {
    const char *name;
    std::string program;
    std::string err;
  };
  const strip_case cases[] = {
      {"nonzero exit", write_script("fails", "exit 3\n"),
       "install: strip process terminated abnormally\n"},
      {"killed by a signal", write_script("killed", "kill -9 $$\n"),
       "install: strip process terminated abnormally\n"},
      {"not found", "no-such-strip",
       "install: cannot run 'no-such-strip': No such file or directory\n"
       "install: strip process terminated abnormally\n"},
  };
  for (const strip_case &c : cases) {
    SCOPED_TRACE(c.name);
    run_result r = install({"-s", "--strip-program=" + c.program, "a", "c"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_FALSE(path_exists(at("c")));
  }
}

// The strip child inherits standard output's buffer; every verbose line must
// still appear exactly once, whether the program runs or cannot be run, on a
// pipe and on a file.
TEST_F(install_file_test, verbose_lines_appear_once_around_the_strip_child) {
  const std::string expected = "'a' -> 'd/a'\n'b' -> 'd/b'\n";
  for (const std::string &strip : {recorder(), std::string("no-such-strip")}) {
    SCOPED_TRACE(strip);
    unlink(at("d/a").c_str());
    unlink(at("d/b").c_str());
    run_result r = install({"-v", "-s", "--strip-program=" + strip, "a", "b", "d"});
    EXPECT_EQ(r.out, expected);

    run_options to_file;
    to_file.out = stream_setup::file;
    to_file.out_path = at("out");
    unlink(at("d/a").c_str());
    unlink(at("d/b").c_str());
    r = install({"-v", "-s", "--strip-program=" + strip, "a", "b", "d"}, to_file);
    EXPECT_EQ(read_file(at("out")), expected);
  }
}

TEST_F(install_file_test, what_a_failed_strip_leaves_is_removed_whole) {
  // The strip program leaves a non-empty directory in place of the file,
  // with a link out of it: removed with all it holds, the link's target
  // left alone, and the run goes on, the next strip finding nothing of it.
  write_file(at("outside"), "keep\n");
  const std::string log = at("log");
  std::string strip = write_script(
      "swap", "ls -A >> '" + log + "'; rm \"$1\"; mkdir -p \"$1/deeper\"; : > \"$1/deeper/x\"; " +
                  "ln -s '" + at("outside") + "' \"$1/link\"; : > \"$1.left\"; exit 1\n");
  run_result r = install({"-s", "--strip-program=" + strip, "a", "b", "d"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "install: strip process terminated abnormally\n"
            "install: strip process terminated abnormally\n");
  EXPECT_EQ(read_file(at("outside")), "keep\n");
  EXPECT_EQ(read_file(log), "a\nb\n");
  ASSERT_TRUE(S_ISDIR(stat_path(at("d")).st_mode));
  EXPECT_EQ(names_in(at("d")), std::vector<std::string>{});
}

TEST_F(install_file_test, failures_after_the_copy_skip_the_later_steps) {
  // A strip program that leaves a symbolic link to an outside file in place
  // of the destination: the later steps find the file again without
  // following the link, fail, and leave the outside file alone.
  write_file(at("victim"), "secret\n", 0600);
  const struct timespec old_times[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, at("victim").c_str(), old_times, 0), 0);
  const std::string victim_path = at("victim");
  std::string link = write_script("link", "rm \"$1\"; ln -s '" + victim_path + "' \"$1\"\n");
  std::string dangle = write_script("dangle", "rm \"$1\"; ln -s nowhere \"$1\"\n");
  // A hard link to the outside file is no file that strip could have made.
  std::string hard = write_script("hard", "rm \"$1\"; ln '" + victim_path + "' \"$1\"\n");
  std::string gone = write_script("gone", "rm \"$1\"\n");
  const std::string loop = "Too many levels of symbolic links";
  struct after_case {
    const char *name;
    std::vector<std::string> args;
    std::string err;
  };
  const after_case cases[] = {
      {"mode through a link",
       {"-s", "--strip-program=" + link, "a", "c"},
       "install: cannot change permissions of 'c': " + loop + "\n"},
      {"times through a link",
       {"-p", "-s", "--strip-program=" + link, "a", "c"},
       "install: cannot set timestamps for 'c': " + loop + "\n"},
      {"dangling link",
       {"-s", "--strip-program=" + dangle, "a", "c"},
       "install: cannot change permissions of 'c': " + loop + "\n"},
      {"hard link",
       {"-s", "--strip-program=" + hard, "a", "c"},
       "install: the strip program left no regular file of its own in place of 'c'\n"},
      {"removed",
       {"-s", "--strip-program=" + gone, "a", "c"},
       "install: cannot change permissions of 'c': No such file or directory\n"},
  };
  for (const after_case &c : cases) {
    SCOPED_TRACE(c.name);
    unlink(at("c").c_str());
    run_result r = install(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    struct stat victim = stat_path(at("victim"));
    EXPECT_EQ(victim.st_mode & 07777, 0600u);
    EXPECT_EQ(victim.st_mtim.tv_sec, 1000000000);
    EXPECT_EQ(read_file(at("victim")), "secret\n");
  }
  if (running_as_root()) {
    unlink(at("c").c_str());
    run_result r = install({"-o", "nobody", "-s", "--strip-program=" + link, "a", "c"});
    EXPECT_EQ(r.err, "install: cannot change ownership of 'c': " + loop + "\n");
    EXPECT_EQ(stat_path(at("victim")).st_uid, 0u);
  }

  run_result r = install({"-p", "missing", "c"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "install: cannot stat 'missing': No such file or directory\n");
}

TEST_F(install_file_test, preserved_times_come_from_the_source) {
  set_old_times("a");
  run_result r = install({"-p", "a", "c"});
  EXPECT_EQ(r.status, 0) << r.err;
  expect_old_times("c");

  // Stripping changes the file; the times are set again afterwards. (The
  // copy has just updated the source's access time.)
  set_old_times("a");
  std::string strip = write_script("touches", "echo stripped >> \"$1\"\n");
  r = install({"-p", "-s", "--strip-program=" + strip, "a", "e"});
  EXPECT_EQ(r.status, 0) << r.err;
  expect_old_times("e");
  EXPECT_EQ(read_file(at("e")), "alpha\nstripped\n");

  r = install({"a", "f"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(stat_path(at("f")).st_mtim.tv_sec, 1100000000);
}

TEST_F(install_file_test, preserved_times_of_a_device_source) {
  REQUIRE_ROOT();
  // A node of the null device: read as empty data into a regular file.
  ASSERT_EQ(mknod(at("nul").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
  set_old_times("nul");
  run_result r = install({"-p", "nul", "c"});
  EXPECT_EQ(r.status, 0) << r.err;
  struct stat st = stat_path(at("c"));
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_size, 0);
  expect_old_times("c");
}

TEST_F(install_file_test, leading_directories_of_a_file_destination) {
  run_result r = install({"-D", "a", "x/y/z"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(mode_of("x"), 0755u);
  EXPECT_EQ(mode_of("x/y"), 0755u);
  EXPECT_EQ(read_file(at("x/y/z")), "alpha\n");

  // A plain destination name needs no directory.
  r = install({"-D", "b", "plain"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(at("plain")), "beta\n");

  r = install({"-D", "a", "a/sub/z"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "install: cannot create directory 'a': Not a directory\n");
}

TEST_F(install_file_test, leading_directories_of_a_target_directory) {
  run_result r = install({"-D", "-t", "d1/d2", "a", "b"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(mode_of("d1/d2"), 0755u);
  EXPECT_EQ(read_file(at("d1/d2/a")), "alpha\n");
  EXPECT_EQ(read_file(at("d1/d2/b")), "beta\n");

  // When the first source cannot create the directory the others fail
  // without a message of their own.
  if (running_as_root()) {
    run_options o;
    o.uid = unprivileged().uid;
    o.gid = unprivileged().gid;
    r = install({"-D", "-t", "new/sub", "a", "b"}, o);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "install: cannot create directory 'new': Permission denied\n");
  }

  // Only a missing target directory is left for -D to create.
  r = install({"-D", "-t", "a/sub", "b"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "install: failed to access 'a/sub': Not a directory\n");
}

// Destinations that are absent, present and in the way, in turns within one
// run: each is treated as if it had been looked up before the copy,
// whatever the run saw at the one before.
TEST_F(install_file_test, absent_and_present_destinations_in_turns) {
  const char *const names[] = {"f1", "f2", "f3", "f4", "f5", "f6", "f7", "f8"};
  ASSERT_EQ(mkdir(at("s").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(at("t").c_str(), 0755), 0);
  std::vector<std::string> args = {"-m", "644"};
  for (const char *name : names) {
    write_file(at("s/") + name, std::string("new ") + name + "\n");
    args.push_back("s/" + std::string(name));
  }
  args.push_back("t");
  write_file(at("t/f2"), "old\n", 0600);
  ASSERT_EQ(mkdir(at("t/f3").c_str(), 0755), 0);
  ASSERT_EQ(symlink("nowhere", at("t/f4").c_str()), 0);
  write_file(at("t/f6"), "old\n", 0600);
  write_file(at("t/f7"), "old\n", 0600);
  ASSERT_EQ(mkdir(at("t/f8").c_str(), 0755), 0);

  run_result r = install(args);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "install: cannot overwrite directory 't/f3' with non-directory\n"
            "install: cannot overwrite directory 't/f8' with non-directory\n");
  EXPECT_EQ(r.out, "");
  for (const char *name : names) {
    SCOPED_TRACE(name);
    std::string dst = at("t/") + name;
    struct stat st = stat_path(dst);
    if (name == std::string("f3") || name == std::string("f8")) {
      EXPECT_TRUE(S_ISDIR(st.st_mode));
      continue;
    }
    struct stat link;
    ASSERT_EQ(lstat(dst.c_str(), &link), 0);
    EXPECT_TRUE(S_ISREG(link.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(read_file(dst), std::string("new ") + name + "\n");
  }
}

// A source that is no regular file is not opened before the destination is
// known to take it: a FIFO without a writer would wait for ever where the
// destination is refused anyway.
TEST_F(install_file_test, a_fifo_source_is_refused_without_waiting_for_a_writer) {
  ASSERT_EQ(mkfifo(at("fifo").c_str(), 0644), 0);
  ASSERT_EQ(mkdir(at("t").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(at("t/fifo").c_str(), 0755), 0);
  run_options o;
  o.timeout = 10;
  run_result r = install({"fifo", "t"}, o);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "install: cannot overwrite directory 't/fifo' with non-directory\n");
}

}  // namespace
