// install -d and -D through the command line.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "install_run.h"

namespace {

// Every run of this file starts from the options below, which a case may
// change before it runs install.
struct dirs_cli_test : install_run {
  run_options options;
  void SetUp() override {
    options.cwd = dir.path;
    options.argv0 = "install";
    options.umask = 077;  // install works with a mask of 0 whatever it is given
  }
  run_result install(const std::vector<std::string> &args) {
    return install_run::install(args, options);
  }
};

TEST_F(dirs_cli_test, directory_form) {
  struct row {
    const char *name;
    std::vector<std::string> args;
    int status;
    const char *out;
    const char *err;
    std::vector<std::pair<const char *, mode_t>> modes;
  };
  const row rows[] = {
      {"verbose names every new directory",
       {"-v", "-d", "a/b/c"},
       0,
       "install: creating directory 'a'\ninstall: creating directory 'a/b'\n"
       "install: creating directory 'a/b/c'\n",
       "",
       {{"a", 0755}, {"a/b", 0755}, {"a/b/c", 0755}}},
      {"mode applies to the last component only",
       {"-d", "-m", "700", "m/n"},
       0,
       "",
       "",
       {{"m", 0755}, {"m/n", 0700}}},
      {"existing directory gets the mode, no line",
       {"-v", "-d", "e700"},
       0,
       "",
       "",
       {{"e700", 0755}}},
      {"existing directory narrowed", {"-d", "-m", "700", "e755"}, 0, "", "", {{"e755", 0700}}},
      {"set-group-id inherited and kept by -m 755",
       {"-d", "-m", "755", "sg/k"},
       0,
       "",
       "",
       {{"sg/k", 02755}}},
      {"set-group-id cleared by -m 00755",
       {"-d", "-m", "00755", "sg/l"},
       0,
       "",
       "",
       {{"sg/l", 0755}}},
      {"set-group-id cleared without -m", {"-d", "sg/m"}, 0, "", "", {{"sg/m", 0755}}},
      {"dot and dot-dot components",
       {"-v", "-d", "./p/./q/../r"},
       0,
       "install: creating directory './p'\ninstall: creating directory './p/./q'\n"
       "install: creating directory './p/./q/../r'\n",
       "",
       {{"p/r", 0755}, {"p/q", 0755}}},
      {"leaf is a file",
       {"-d", "file"},
       1,
       "",
       "install: cannot create directory 'file': File exists\n",
       {}},
      {"ancestor is a file; later operands go on",
       {"-v", "-d", "file/x/y", "after"},
       1,
       "install: creating directory 'after'\n",
       "install: cannot create directory 'file': Not a directory\n",
       {{"after", 0755}}},
  };
  write_file(dir / "file", "x");
  mkdir((dir / "e700").c_str(), 0700);
  mkdir((dir / "e755").c_str(), 0755);
  mkdir((dir / "sg").c_str(), 0755);
  chmod((dir / "sg").c_str(), 02755);
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    run_result result = install(r.args);
    EXPECT_EQ(result.status, r.status);
    EXPECT_EQ(result.out, r.out);
    EXPECT_EQ(result.err, r.err);
    for (const auto &[name, mode] : r.modes) {
      EXPECT_EQ(mode_of(name), mode) << name;
    }
  }
}

TEST_F(dirs_cli_test, owner_goes_to_the_last_component_only) {
  REQUIRE_ROOT();
  unprivileged_user user = unprivileged();
  run_result result = install({"-d", "-o", std::to_string(user.uid), "-m", "700", "a/b"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(stat_path(dir / "a").st_uid, 0u);
  EXPECT_EQ(stat_path(dir / "a/b").st_uid, user.uid);
  EXPECT_EQ(mode_of("a/b"), 0700u);
}

// A path of 1000 components, far beyond the path limit.
TEST_F(dirs_cli_test, path_longer_than_the_path_limit) {
  std::string path;
  for (int i = 0; i < 1000; i++) {
    path += (i ? "/" : "") + std::string(5, 'l');
  }
  run_result result = install({"-d", "-m", "711", path});
  EXPECT_EQ(result.status, 0) << result.err;
  int fd = open(dir.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (int i = 0; i < 1000; i++) {
    int next = openat(fd, "lllll", O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(next, 0) << "depth " << i;
    close(fd);
    fd = next;
  }
  struct stat st;
  fstat(fd, &st);
  close(fd);
  EXPECT_EQ(st.st_mode & 07777, 0711u);
}

TEST_F(dirs_cli_test, leading_directories) {
  write_file(dir / "src", "data");
  write_file(dir / "f", "data");
  struct row {
    const char *name;
    std::vector<std::string> args;
    int status;
    const char *out_start;  // the directory lines; the copy's own line may follow
    const char *err;
    std::vector<const char *> files;
  };
  const row rows[] = {
      {"missing leading directories", {"-D", "src", "a/b/dst"}, 0, "", "", {"a/b/dst"}},
      {"verbose",
       {"-v", "-D", "src", "p/q/dst"},
       0,
       "install: creating directory 'p'\ninstall: creating directory 'p/q'\n",
       "",
       {"p/q/dst"}},
      {"plain destination", {"-D", "src", "plain"}, 0, "", "", {"plain"}},
      {"target directory made by the first source",
       {"-D", "-t", "d1/d2", "src", "f"},
       0,
       "",
       "",
       {"d1/d2/src", "d1/d2/f"}},
      {"below a regular file",
       {"-D", "src", "f/x/dst"},
       1,
       "",
       "install: cannot create directory 'f': Not a directory\n",
       {}},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    run_result result = install(r.args);
    EXPECT_EQ(result.status, r.status);
    EXPECT_EQ(result.out.substr(0, strlen(r.out_start)), r.out_start);
    EXPECT_EQ(result.err, r.err);
    for (const char *file : r.files) {
      EXPECT_EQ(read_file(dir / file), "data") << file;
    }
  }
  EXPECT_EQ(mode_of("a"), 0755u);
  EXPECT_EQ(mode_of("a/b"), 0755u);
  EXPECT_EQ(mode_of("d1/d2"), 0755u);
}

// Relative and absolute operands mixed, one failing halfway down its path,
// run from a start directory that can be read (the saver keeps a descriptor)
// and, as an unprivileged user, from one that may be searched and written
// but not read (each relative operand with a change of directory goes to a
// child). Every verbose line appears once and in order whichever process
// printed it, every relative operand is resolved from the start, and the
// failure inside a child reaches the exit status.
TEST_F(dirs_cli_test, mixed_operands_from_readable_and_unreadable_starts) {
  REQUIRE_ROOT();
  unprivileged_user user = unprivileged();
  for (bool unreadable : {false, true}) {
    SCOPED_TRACE(unreadable ? "unreadable start" : "readable start");
    temp_dir run;
    std::string start = run / "start";
    std::string abs = run / "abs";
    mkdir(start.c_str(), 0755);
    mkdir(abs.c_str(), 0755);
    mkdir((start + "/h").c_str(), 0755);
    mkdir((start + "/h/i").c_str(), 0755);
    write_file(start + "/h/i/file", "x");
    run_options opts = options;
    opts.cwd = start;
    if (unreadable) {
      ASSERT_EQ(chown(abs.c_str(), user.uid, user.gid), 0);
      chmod(start.c_str(), 0733);
      opts.uid = user.uid;
      opts.gid = user.gid;
    }
    run_result result =
        run_program(install_program(),
                    {"-v", "-d", "a/b", abs + "/x/y", "h/i/file/j", "c", abs + "/z", "d/e"}, opts);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "install: cannot create directory 'h/i/file': Not a directory\n");
    EXPECT_EQ(result.out,
              "install: creating directory 'a'\n"
              "install: creating directory 'a/b'\n"
              "install: creating directory '" +
                  abs + "/x'\ninstall: creating directory '" + abs +
                  "/x/y'\ninstall: creating directory 'c'\n"
                  "install: creating directory '" +
                  abs +
                  "/z'\ninstall: creating directory 'd'\n"
                  "install: creating directory 'd/e'\n");
    for (const std::string &made :
         {start + "/a/b", abs + "/x/y", start + "/c", abs + "/z", start + "/d/e"}) {
      EXPECT_TRUE(path_exists(made)) << made;
    }
    EXPECT_FALSE(path_exists(start + "/h/i/c"));
    chmod(start.c_str(), 0755);
  }
}

// When the start cannot be returned to (the first operand took its search
// bit), or cannot be saved at all (no descriptor left to open it; a start
// that cannot be read and no child process allowed), no relative operand is
// made anywhere but in the start: each relative operand from the failure on
// fails with the saver's error, the last one included.
TEST_F(dirs_cli_test, relative_operands_fail_once_the_start_is_lost) {
  struct row {
    const char *name;
    bool as_nobody;                   // needs root
    bool start_for_user;              // the start belongs to the user, else 0733 root's
    std::vector<std::string> limits;  // for prlimit; none: run directly
    std::vector<std::string> args;
    const char *error_text;
    std::vector<const char *> failed;  // the operands reported
    std::vector<const char *> absent;
  };
  const row rows[] = {
      {"search bit taken from the start",
       true,
       true,
       {},
       {"-d", "-m", "644", "sub/..", "x/y", "z"},
       "Permission denied",
       {"x/y", "z"},
       {"x", "z", "sub/x", "sub/z"}},
      {"no descriptor for the start",
       false,
       false,
       {"--nofile=4"},
       {"-d", "a/b", "c"},
       "Too many open files",
       {"a", "c"},
       {"a/b", "a/c", "c"}},
      {"unreadable start and no child process",
       true,
       false,
       {"--nproc=1"},
       {"-d", "a/b", "c"},
       "Resource temporarily unavailable",
       {"a", "c"},
       {"a/b", "a/c", "c"}},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    if (r.as_nobody && !running_as_root()) {
      printf("skipped \"%s\": needs root for an unprivileged user\n", r.name);
      continue;
    }
    temp_dir run;
    std::string start = run / "start";
    ASSERT_EQ(mkdir(start.c_str(), 0755), 0);
    run_options opts = options;
    opts.cwd = start;
    opts.argv0.clear();
    if (r.as_nobody) {
      unprivileged_user user = unprivileged();
      opts.uid = user.uid;
      opts.gid = user.gid;
      if (r.start_for_user) {
        ASSERT_EQ(chown(start.c_str(), user.uid, user.gid), 0);
      } else {
        ASSERT_EQ(chmod(start.c_str(), 0733), 0);
      }
    }
    std::vector<std::string> args = r.limits;
    // prlimit starts the program as the user: give it a path that user reaches.
    const std::string installer = reachable_program(install_program(), opts.uid, opts.gid);
    std::string program = installer;
    if (!r.limits.empty()) {
      args.push_back("--");
      args.push_back(program);
      program = "/usr/bin/prlimit";
    }
    args.insert(args.end(), r.args.begin(), r.args.end());
    run_result result = run_program(program, args, opts);
    chmod(start.c_str(), 0755);
    std::string err;
    for (const char *operand : r.failed) {
      err += installer + ": cannot create directory '" + operand + "': " + r.error_text + "\n";
    }
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, err);
    for (const char *name : r.absent) {
      EXPECT_FALSE(path_exists(start + "/" + name)) << name;
    }
  }
}

// A symbolic link to a missing name cannot be made into a directory, and the
// adjustment is what fails: the message says so, with or without a group.
TEST_F(dirs_cli_test, link_to_a_missing_name) {
  ASSERT_EQ(symlink("missing", (dir / "DL").c_str()), 0);
  run_result plain = install({"-d", "DL"});
  run_result group = install({"-d", "-g", std::to_string(getgid()), "DL"});
  EXPECT_EQ(plain.status, 1);
  EXPECT_EQ(plain.err, "install: cannot change permissions of 'DL': No such file or directory\n");
  EXPECT_EQ(group.status, 1);
  EXPECT_EQ(group.err,
            "install: cannot change owner and permissions of 'DL': No such file or directory\n");
  EXPECT_FALSE(path_exists(dir / "missing"));
}

// An existing last component that is a symbolic link to a directory is
// followed: the directory it leads to gets the mode, the link stays.
TEST_F(dirs_cli_test, an_existing_link_to_a_directory_is_followed) {
  ASSERT_EQ(mkdir((dir / "real").c_str(), 0700), 0);
  ASSERT_EQ(symlink("real", (dir / "DLD").c_str()), 0);
  run_result r = install({"-d", "-m", "750", "DLD"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(mode_of("real"), 0750u);
  EXPECT_TRUE(S_ISLNK(stat_path(dir / "DLD").st_mode));
}

// A mode of 32000 clauses needs more memory than the lowest address-space
// limits leave: every run that cannot finish ends with the fixed line and
// status 1. The limits rise in steps of 48 KiB from the lowest at which the
// program can be loaded (found by bisection) until a run finishes.
TEST_F(dirs_cli_test, memory_exhausted_under_an_address_space_limit) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer cannot run under an address-space limit";
#endif
  if (access("/usr/bin/prlimit", X_OK) != 0) {
    GTEST_SKIP() << "no prlimit";
  }
  std::string mode = "u+x";
  for (int i = 1; i < 32000; i++) {
    mode += ",u+x";
  }
  options.argv0.clear();
  options.env = {"LC_ALL=C.UTF-8"};
  auto run_limited = [&](long limit) {
    rmdir((dir / "made").c_str());
    return run_program(
        "/usr/bin/prlimit",
        {"--as=" + std::to_string(limit), "--", install_program(), "-d", "-m", mode, "made"},
        options);
  };
  // The dynamic loader ends with 127 when it cannot map the program.
  const long step = 48 << 10;
  long low = 1 << 20, high = 32 << 20;
  while (high - low > step) {
    long middle = (low + high) / 2;
    (run_limited(middle).status == 127 ? low : high) = middle;
  }
  int short_runs = 0;
  for (int i = 0; i < 32; i++) {
    run_result r = run_limited(high + i * step);
    if (r.status == 0) {
      break;
    }
    if (r.status == 127) {
      continue;
    }
    short_runs++;
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, std::string(install_program()) + ": memory exhausted\n");
  }
  EXPECT_GE(short_runs, 8);
}

// From a start that cannot be read, the leading directories below the first
// one are made by a child; the parent waits and installs the file itself.
// A failure in the child is reported there and fails the file.
TEST_F(dirs_cli_test, leading_directories_from_an_unreadable_start) {
  REQUIRE_ROOT();
  unprivileged_user user = unprivileged();
  write_file(dir / "src", "data");
  write_file(dir / "f", "data");
  chmod(dir.path.c_str(), 0733);
  options.uid = user.uid;
  options.gid = user.gid;
  run_result made = install({"-v", "-D", "src", "a/b/dst"});
  run_result refused = install({"-D", "src", "f/x/dst"});
  chmod(dir.path.c_str(), 0755);
  EXPECT_EQ(made.status, 0) << made.err;
  EXPECT_EQ(made.out,
            "install: creating directory 'a'\ninstall: creating directory 'a/b'\n"
            "'src' -> 'a/b/dst'\n");
  EXPECT_EQ(read_file(dir / "a/b/dst"), "data");
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "install: cannot create directory 'f': Not a directory\n");
}

// A child's lost output is a failure too, reported once: by the parent when
// its own lines were lost before the child was made (the child inherits that
// error), else by the child.
TEST_F(dirs_cli_test, child_write_error_fails) {
  REQUIRE_ROOT();
  unprivileged_user user = unprivileged();
  struct row {
    const char *name;
    std::vector<std::string> existing;
    std::vector<std::string> args;
  };
  const row rows[] = {
      {"parent lost a line before the child", {}, {"-v", "-d", "a/b", "c"}},
      {"only the child printed", {"p", "r"}, {"-v", "-d", "p/q", "r"}},
  };
  options.uid = user.uid;
  options.gid = user.gid;
  options.out = stream_setup::file;
  options.out_path = "/dev/full";
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    for (const std::string &name : r.existing) {
      mkdir((dir / name).c_str(), 0755);
      ASSERT_EQ(chown((dir / name).c_str(), user.uid, user.gid), 0);
    }
    chmod(dir.path.c_str(), 0733);
    run_result result = install(r.args);
    chmod(dir.path.c_str(), 0755);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "install: write error: No space left on device\n");
  }
  EXPECT_TRUE(path_exists(dir / "a/b"));
  EXPECT_TRUE(path_exists(dir / "p/q"));
}

// The leading directories made by the child of a start that cannot be
// read, with standard output closed or full under -v, or standard error
// closed after a warning: the child's lost lines are not its work's
// failure. The parent installs the file, and its own check of the streams
// at exit makes the run fail, saying so once where it still can.
TEST_F(dirs_cli_test, lost_output_in_the_child_still_installs_the_file) {
  REQUIRE_ROOT();
  unprivileged_user user = unprivileged();
  struct row {
    const char *name;
    std::vector<std::string> args;
    stream_setup out, err;
    const char *out_path;
    const char *installed;
    const char *err_text;
  };
  const std::string warning = "--preserve-context";
  const row rows[] = {
      {"output closed",
       {"-v", "-D", "src", "a/f"},
       stream_setup::closed,
       stream_setup::captured,
       "",
       "a/f",
       "install: write error: Bad file descriptor\n"},
      {"output full",
       {"-v", "-D", "src", "a/f"},
       stream_setup::file,
       stream_setup::captured,
       "/dev/full",
       "a/f",
       "install: write error: No space left on device\n"},
      {"error closed after a warning",
       {warning, "-D", "src", "a/f"},
       stream_setup::captured,
       stream_setup::closed,
       "",
       "a/f",
       ""},
      {"output closed, -t",
       {"-v", "-D", "-t", "a/b", "src"},
       stream_setup::closed,
       stream_setup::captured,
       "",
       "a/b/src",
       "install: write error: Bad file descriptor\n"},
      {"output full, -t",
       {"-v", "-D", "-t", "a/b", "src"},
       stream_setup::file,
       stream_setup::captured,
       "/dev/full",
       "a/b/src",
       "install: write error: No space left on device\n"},
      {"error closed after a warning, -t",
       {warning, "-D", "-t", "a/b", "src"},
       stream_setup::captured,
       stream_setup::closed,
       "",
       "a/b/src",
       ""},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    temp_dir run;
    std::string start = run / "start";
    mkdir(start.c_str(), 0700);
    write_file(start + "/src", "data");
    ASSERT_EQ(chown(start.c_str(), user.uid, user.gid), 0);
    chmod(start.c_str(), 0300);
    options.cwd = start;
    options.uid = user.uid;
    options.gid = user.gid;
    options.out = r.out;
    options.out_path = r.out_path;
    options.err = r.err;
    run_result result = install(r.args);
    chmod(start.c_str(), 0700);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, r.err_text);
    std::string installed = start + "/" + r.installed;
    EXPECT_TRUE(path_exists(installed) && read_file(installed) == "data") << "the file was skipped";
  }
}

}  // namespace
