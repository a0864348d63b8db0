// Replacing destinations safely: links planted while install runs are never
// followed, a failed or interrupted copy leaves no half-made file under the
// destination's name, and --atomic replaces a file in one step.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "install_run.h"
#include "processes.h"

namespace {

using clock_type = std::chrono::steady_clock;

// The names in a directory that look like install's temporaries.
std::vector<std::string> temporaries_in(const std::string &dir) {
  std::vector<std::string> found;
  for (const std::string &name : names_in(dir)) {
    if (name.size() > 1 && name[0] == '.' && name.find(".melvane-") != std::string::npos) {
      found.push_back(name);
    }
  }
  return found;
}

// Waits (at most two seconds) until process pid has a file open whose name
// starts with prefix (an unnamed one shows its directory's name too).
// Returns whether it did.
bool wait_for_file_in(pid_t pid, const std::string &prefix) {
  std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  for (int i = 0; i < 10000; i++) {
    if (DIR *d = opendir(fds.c_str())) {
      bool found = false;
      while (dirent *e = readdir(d)) {
        char target[4096];
        ssize_t n = readlinkat(dirfd(d), e->d_name, target, sizeof target);
        if (n > 0 && std::string(target, static_cast<size_t>(n)).rfind(prefix, 0) == 0) {
          found = true;
        }
      }
      closedir(d);
      if (found) {
        return true;
      }
    }
    usleep(200);
  }
  return false;
}

// What an outside file looks like; it must never change.
struct canary {
  std::string path;
  struct stat before;
  explicit canary(const std::string &p) : path(p) {
    write_file(path, "canary bytes\n", 0600);
    const struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
    utimensat(AT_FDCWD, path.c_str(), times, 0);
    before = stat_path(path);
  }
  canary(const canary &) = delete;
  void expect_unchanged() {
    struct stat now = stat_path(path);
    EXPECT_EQ(now.st_mode, before.st_mode);
    EXPECT_EQ(now.st_uid, before.st_uid);
    EXPECT_EQ(now.st_gid, before.st_gid);
    EXPECT_EQ(now.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(now.st_atim.tv_sec, before.st_atim.tv_sec);
    // Reading the bytes moves the access time: put it back for the next look.
    EXPECT_EQ(read_file(path), "canary bytes\n");
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    utimensat(AT_FDCWD, path.c_str(), times, 0);
  }
};

struct replace_test : install_sources {};

TEST_F(replace_test, a_link_planted_at_the_destination_is_never_followed) {
  REQUIRE_ROOT();
  canary outside(at("canary"));
  const std::vector<std::vector<std::string>> option_sets = {
      {"-m", "4755"},
      {"-o", "nobody", "-g", "nogroup", "-m", "777"},
      {"-p", "-s", "--strip-program=true", "-m", "755"},
      {"--atomic", "-m", "755"},
  };
  for (const std::vector<std::string> &options : option_sets) {
    SCOPED_TRACE(options[0] + " " + options[1]);
    // The racer puts a link to the canary in place of the destination, over
    // and over, while install makes it.
    std::string dst = at("d/dst");
    std::string staging = at("d/link");
    pid_t racer = start_repeating([&] {
      ASSERT_EQ(symlink("../canary", staging.c_str()), 0);
      rename(staging.c_str(), dst.c_str());
    });
    auto end = clock_type::now() + std::chrono::milliseconds(500);
    int runs = 0;
    while (clock_type::now() < end && runs < 400) {
      std::vector<std::string> args = options;
      args.insert(args.end(), {"a", "d/dst"});
      run_result r = install(args);
      EXPECT_NE(r.signal, SIGSEGV);
      runs++;
    }
    stop_child(racer);
    outside.expect_unchanged();
    unlink(dst.c_str());
    unlink(staging.c_str());
  }
}

TEST_F(replace_test, a_leading_directory_swapped_for_a_link_is_never_written_through) {
  REQUIRE_ROOT();
  mkdir(at("outside").c_str(), 0700);
  canary outside(at("outside/dst"));
  struct stat outside_dir = stat_path(at("outside"));
  // The racer turns t/a/b, which -D has just made, into a link to outside.
  std::string b = at("t/a/b");
  std::string moved = at("t/a/b.moved");
  std::string link = at("t/a/b.link");
  pid_t racer = start_repeating([&] {
    if (rename(b.c_str(), moved.c_str()) == 0) {
      ASSERT_EQ(symlink("../../outside", link.c_str()), 0);
      rename(link.c_str(), b.c_str());
    }
  });
  auto end = clock_type::now() + std::chrono::milliseconds(1500);
  int runs = 0;
  mkdir(at("trash").c_str(), 0700);
  while (clock_type::now() < end && runs < 300) {
    // Out of the racer's reach in one step: every run starts with no t at
    // all, so every leading directory is one that install makes. (An
    // existing leading directory may legitimately be a link.)
    rename(at("t").c_str(), at("trash/" + std::to_string(runs)).c_str());
    const std::vector<std::string> forms[] = {
        {"-D", "-m", "755", "a", "t/a/b/dst"},
        {"-D", "-m", "755", "-t", "t/a/b", "a"},
        {"-D", "--atomic", "-m", "755", "a", at("t/a/b/dst")},
    };
    install(forms[runs % 3]);
    runs++;
  }
  stop_child(racer);
  outside.expect_unchanged();
  EXPECT_EQ(stat_path(at("outside")).st_nlink, outside_dir.st_nlink);
  EXPECT_FALSE(path_exists(at("outside/a")));
  EXPECT_TRUE(temporaries_in(at("outside")).empty());
}

// Big enough that a kill often lands inside the copy.
constexpr size_t big_size = 48 << 20;

TEST_F(replace_test, a_caught_signal_never_leaves_a_partial_file) {
  std::string data(big_size, 'N');
  for (size_t i = 0; i < data.size(); i += 4096) {
    data[i] = static_cast<char>('a' + i / 4096 % 26);
  }
  write_file(at("big"), data);
  const std::string old_contents = "old destination\n";
  std::mt19937 random(12345);
  const int signals[] = {SIGTERM, SIGINT, SIGHUP, SIGPIPE};
  struct kill_case {
    const char *name;
    std::vector<std::string> options;
    bool atomic;
    bool backup;
  };
  const kill_case cases[] = {
      {"plain", {}, false, false},
      {"with a backup", {"-b"}, false, true},
      {"atomic", {"--atomic"}, true, false},
      {"atomic with a backup", {"--atomic", "-b"}, true, true},
  };
  for (const kill_case &c : cases) {
    SCOPED_TRACE(c.name);
    int interrupted = 0;
    for (int run = 0; run < 12; run++) {
      unlink(at("d/big").c_str());
      unlink(at("d/big~").c_str());
      write_file(at("d/big"), old_contents);
      std::vector<std::string> args = c.options;
      args.insert(args.end(), {"big", "d"});
      pid_t pid = start_install(dir.path, args);
      // The signal goes out once the new file is open, at some point of its
      // copy.
      bool opened = wait_for_file_in(pid, at("d/"));
      usleep(std::uniform_int_distribution<int>(0, 5000)(random));
      int sig = signals[run % 4];
      kill(pid, sig);
      int status;
      ASSERT_EQ(waitpid(pid, &status, 0), pid);
      bool killed = WIFSIGNALED(status);
      if (killed) {
        // Ended by the very signal it was sent.
        EXPECT_EQ(WTERMSIG(status), sig);
        interrupted += opened;
      } else {
        EXPECT_EQ(WEXITSTATUS(status), 0);
      }
      EXPECT_TRUE(temporaries_in(at("d")).empty());
      bool present = path_exists(at("d/big"));
      std::string now = present ? read_file(at("d/big")) : "";
      if (!killed) {
        EXPECT_TRUE(now == data);
        continue;
      }
      if (c.atomic || c.backup) {
        // The complete old file or the complete new one, and the old one
        // under exactly one of the two names when a backup was asked for.
        ASSERT_TRUE(present);
        EXPECT_TRUE(now == old_contents || now == data) << now.size();
        if (c.backup && now == data) {
          EXPECT_EQ(read_file(at("d/big~")), old_contents);
        }
      } else {
        // Without a backup the old file is removed before the new one is
        // made: the old file, nothing, or the new file complete.
        EXPECT_TRUE(!present || now == old_contents || now == data) << now.size();
      }
    }
    // Most signals landed while the file was being made: otherwise this
    // would test nothing.
    EXPECT_GE(interrupted, 6);
  }
}

struct replace_on_tmpfs_test : replace_test {
  scratch_mount mount;
  void SetUp() override {
    replace_test::SetUp();
    REQUIRE_ROOT();
    mount_tmpfs(mount, 256);
    REQUIRE_MOUNT(mount);
  }
  std::string in_mount(const std::string &name) const { return mount.path + "/" + name; }
};

TEST_F(replace_on_tmpfs_test, failures_before_the_data_is_complete_remove_the_new_file) {
  // 256 KiB of file system; the source is larger. A file-size limit fails
  // the same writes with EFBIG instead of ending the process.
  write_file(at("big"), std::string(400 * 1024, 'B'));
  const std::string old_contents = "old\n";
  struct fail_case {
    const char *name;
    std::vector<std::string> prefix;  // a program to run install under
    std::vector<std::string> options;
    std::string source;
    std::string err;
  };
  const std::string fsize = "--fsize=" + std::to_string(64 * 1024);
  const fail_case cases[] = {
      {"out of space", {}, {}, at("big"), "No space left on device"},
      {"out of space, atomic", {}, {"--atomic"}, at("big"), "No space left on device"},
      {"out of space, atomic backup", {}, {"--atomic", "-b"}, at("big"), "No space left on device"},
      {"file-size limit", {"prlimit", fsize, "--"}, {}, at("big"), "File too large"},
      {"file-size limit, atomic",
       {"prlimit", fsize, "--"},
       {"--atomic"},
       at("big"),
       "File too large"},
  };
  for (const fail_case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string dst = in_mount("dst");
    unlink(dst.c_str());
    unlink((dst + "~").c_str());
    bool keeps_old = !c.options.empty();
    if (keeps_old) {
      write_file(dst, old_contents);
    }
    std::vector<std::string> args = c.options;
    args.insert(args.end(), {c.source, dst});
    run_result r;
    if (c.prefix.empty()) {
      r = install(args);
    } else {
      std::vector<std::string> words(c.prefix.begin() + 1, c.prefix.end());
      words.push_back(install_program());
      words.insert(words.end(), args.begin(), args.end());
      run_options o;
      o.cwd = dir.path;
      r = run_program("/usr/bin/" + c.prefix[0], words, o);
    }
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.signal, 0);
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    // The error names the destination, never a temporary.
    EXPECT_EQ(r.err.find(".melvane-"), std::string::npos) << r.err;
    if (keeps_old) {
      EXPECT_EQ(read_file(dst), old_contents);
    } else {
      EXPECT_FALSE(path_exists(dst));
    }
    EXPECT_TRUE(temporaries_in(mount.path).empty());
    EXPECT_FALSE(path_exists(dst + "~"));
  }
}

TEST_F(replace_test, atomic_gives_the_results_and_lines_of_a_plain_install) {
  struct atomic_case {
    const char *name;
    std::vector<std::string> options;
    std::vector<std::string> existing;  // destinations present before
    std::vector<std::string> after;     // names in d afterwards
  };
  const atomic_case cases[] = {
      {"new files", {"-v"}, {}, {"a", "b"}},
      {"replaced files", {"-v", "-m", "640"}, {"a"}, {"a", "b"}},
      {"simple backup", {"-v", "-b"}, {"a"}, {"a", "a~", "b"}},
      {"numbered backup",
       {"-v", "--backup=numbered"},
       {"a", "a.~1~"},
       {"a", "a.~1~", "a.~2~", "b"}},
      {"existing numbered",
       {"-v", "--backup=existing"},
       {"b", "b.~4~"},
       {"a", "b", "b.~4~", "b.~5~"}},
      {"compare, up to date", {"-v", "-C"}, {"a"}, {"a", "b"}},
  };
  for (const atomic_case &c : cases) {
    SCOPED_TRACE(c.name);
    run_result results[2];
    for (int atomic = 0; atomic < 2; atomic++) {
      run_command({"rm", "-rf", at("d")});
      mkdir(at("d").c_str(), 0755);
      for (const std::string &name : c.existing) {
        write_file(at("d/" + name), "old " + name + "\n", 0755);
      }
      if (c.name == std::string("compare, up to date")) {
        write_file(at("d/a"), "alpha\n", 0755);
      }
      std::vector<std::string> args = c.options;
      if (atomic) {
        args.push_back("--atomic");
      }
      args.insert(args.end(), {"a", "b", "d"});
      results[atomic] = install(args);
      EXPECT_EQ(results[atomic].status, 0) << results[atomic].err;
      EXPECT_EQ(read_file(at("d/a")), "alpha\n");
      EXPECT_EQ(read_file(at("d/b")), "beta\n");
      for (const std::string &name : c.after) {
        EXPECT_TRUE(path_exists(at("d/" + name))) << name;
      }
      EXPECT_TRUE(temporaries_in(at("d")).empty());
    }
    // The same lines, except that --atomic removes nothing: it renames the
    // new file over the old one.
    std::string plain_lines = results[0].out;
    for (size_t at_line = 0; (at_line = plain_lines.find("removed ")) != std::string::npos;) {
      plain_lines.erase(at_line, plain_lines.find('\n', at_line) + 1 - at_line);
    }
    EXPECT_EQ(results[1].out, plain_lines);
    EXPECT_EQ(mode_of("d/a"), mode_of("d/b"));
  }
}

TEST_F(replace_test, atomic_strip_may_replace_the_temporary) {
  // Strip programs write a new file and rename it over their argument.
  std::string strip = write_script("restrip",
                                   "cat \"$1\" > \"$1.s\"; echo stripped >> \"$1.s\"; "
                                   "mv \"$1.s\" \"$1\"\n");
  write_file(at("d/a"), "old\n");
  run_result r = install({"--atomic", "-b", "-s", "--strip-program=" + strip, "a", "d"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(at("d/a")), "alpha\nstripped\n");
  EXPECT_EQ(read_file(at("d/a~")), "old\n");
  EXPECT_EQ(mode_of("d/a"), 0755u);
  EXPECT_TRUE(temporaries_in(at("d")).empty());
}

TEST_F(replace_test, atomic_failures_leave_the_old_destination) {
  write_file(at("d/a"), "old\n", 0644);
  struct failing {
    const char *name;
    std::vector<std::string> args;
    std::string err;
  };
  std::string replace_then_fail =
      write_script("refail", "cat \"$1\" > \"$1.s\"; mv \"$1.s\" \"$1\"; exit 1\n");
  const failing cases[] = {
      {"strip fails",
       {"--atomic", "-s", "--strip-program=false", "a", "d"},
       "install: strip process terminated abnormally\n"},
      {"strip fails, backup",
       {"--atomic", "-b", "-s", "--strip-program=false", "a", "d"},
       "install: strip process terminated abnormally\n"},
      {"strip replaces, then fails",
       {"--atomic", "-s", "--strip-program=" + replace_then_fail, "a", "d"},
       "install: strip process terminated abnormally\n"},
      {"same file", {"--atomic", "d/a", "d"}, "install: 'd/a' and 'd/a' are the same file\n"},
  };
  for (const failing &c : cases) {
    SCOPED_TRACE(c.name);
    run_result r = install(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(read_file(at("d/a")), "old\n");
    EXPECT_EQ(mode_of("d/a"), 0644u);
    EXPECT_FALSE(path_exists(at("d/a~")));
    EXPECT_TRUE(temporaries_in(at("d")).empty());
  }
  if (running_as_root()) {
    // An owner change the system refuses.
    const unprivileged_user nobody = unprivileged();
    ASSERT_EQ(chown(at("d").c_str(), nobody.uid, nobody.gid), 0);
    ASSERT_EQ(chown(at("d/a").c_str(), nobody.uid, nobody.gid), 0);
    run_options o;
    o.uid = nobody.uid;
    o.gid = nobody.gid;
    run_result r = install({"--atomic", "-o", "0", "a", "d"}, o);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "install: cannot change ownership of 'd/a': Operation not permitted\n");
    EXPECT_EQ(read_file(at("d/a")), "old\n");
    EXPECT_TRUE(temporaries_in(at("d")).empty());
  }
}

// The staged file would take the name only after the old one had gone to a
// backup name that is the source: the refusal comes before anything is
// built.
TEST_F(replace_test, atomic_refuses_a_backup_onto_the_source) {
  for (const char *method : {"--backup=simple", "--backup=existing"}) {
    SCOPED_TRACE(method);
    write_file(at("d/a"), "old\n");
    write_file(at("d/a~"), "saved\n");
    run_result r = install({"--atomic", method, "d/a~", "d/a"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "install: backing up 'd/a' might destroy source;  'd/a~' not copied\n");
    EXPECT_EQ(read_file(at("d/a")), "old\n");
    EXPECT_EQ(read_file(at("d/a~")), "saved\n");
    EXPECT_TRUE(temporaries_in(at("d")).empty());
  }
}

TEST_F(replace_test, atomic_temporary_names_fit_a_long_destination) {
  // A final component of 250 characters leaves no room for the temporary's
  // additions: its copy of the name is cut shorter.
  std::string name(250, 'n');
  write_file(at("d/" + name), "old\n");
  run_result r = install({"--atomic", "-b", "a", "d/" + name});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(at("d/" + name)), "alpha\n");
  EXPECT_EQ(read_file(at("d/" + name + "~")), "old\n");
  EXPECT_TRUE(temporaries_in(at("d")).empty());
}

TEST_F(replace_test, atomic_backup_without_an_exchanging_rename) {
  REQUIRE_ROOT();
  // vfat has no exchanging rename: the old file goes to its backup name and
  // the new one is renamed in right after.
  scratch_mount vfat;
  mount_image(vfat, "vfat", 64);
  REQUIRE_MOUNT(vfat);
  write_file(vfat.path + "/dst", "old\n");
  run_result r = install({"-v", "--atomic", "-S", ".bak", "a", vfat.path + "/dst"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "'a' -> '" + vfat.path + "/dst' (backup: '" + vfat.path + "/dst.bak')\n");
  EXPECT_EQ(read_file(vfat.path + "/dst"), "alpha\n");
  EXPECT_EQ(read_file(vfat.path + "/dst.bak"), "old\n");
  EXPECT_TRUE(temporaries_in(vfat.path).empty());
}

TEST_F(replace_test, new_files_keep_no_entry_of_a_default_access_list) {
  REQUIRE_ROOT();
  // A default list that grants a named user access is inherited by every
  // file made in "shared"; the installed files keep none of it, whether new
  // or replacing, built in place or aside. "plain" has no default list.
  scratch_mount mount;
  mount_image(mount, "ext4", 16, "acl");
  REQUIRE_MOUNT(mount);
  write_file(at("b"), "beta\n");
  const std::string shared = mount.path + "/shared";
  const std::string plain = mount.path + "/plain";
  ASSERT_EQ(mkdir(shared.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(plain.c_str(), 0755), 0);
  std::string output;
  ASSERT_EQ(run_command({"setfacl", "-d", "-m", "u::rwx,g::rwx,o::rx,u:nobody:rwx,m::rwx", shared},
                        &output),
            0)
      << output;
  for (const char *option : {"-v", "--atomic"}) {
    SCOPED_TRACE(option);
    for (const std::string &target : {shared, plain, shared}) {
      SCOPED_TRACE(target);
      run_result r = install({option, "-m", "640", "a", "b", target});
      EXPECT_EQ(r.status, 0) << r.err;
      for (const char *name : {"a", "b"}) {
        std::string listing;
        ASSERT_EQ(run_command({"getfacl", "-c", "-p", target + "/" + name}, &listing), 0);
        EXPECT_EQ(listing, "user::rw-\ngroup::r--\nother::---\n\n") << name;
        EXPECT_EQ(stat_path(target + "/" + name).st_mode & 07777, 0640u) << name;
      }
    }
  }
}

// The access list of path as getfacl prints it without comments.
std::string access_list(const std::string &path) {
  std::string listing;
  EXPECT_EQ(run_command({"getfacl", "-c", "-p", path}, &listing), 0) << path;
  return listing;
}

constexpr char named_user_default[] = "u::rwx,g::rwx,o::rx,u:nobody:rwx,m::rwx";
constexpr char minimal_640[] = "user::rw-\ngroup::r--\nother::---\n\n";

TEST_F(replace_test, files_in_made_and_private_directories_keep_no_inherited_entry) {
  REQUIRE_ROOT();
  // Directories made by -D below "shared" inherit its default list, and so
  // does the private directory where a file to be stripped is built: the
  // files made there keep none of it either.
  scratch_mount mount;
  mount_image(mount, "ext4", 16, "acl");
  REQUIRE_MOUNT(mount);
  const std::string shared = mount.path + "/shared";
  ASSERT_EQ(mkdir(shared.c_str(), 0755), 0);
  std::string output;
  ASSERT_EQ(run_command({"setfacl", "-d", "-m", named_user_default, shared}, &output), 0) << output;
  struct row {
    std::vector<std::string> args;
    std::vector<std::string> files;
  };
  const row rows[] = {
      {{"-D", "-m", "640", "a", shared + "/x/y/a"}, {shared + "/x/y/a"}},
      {{"-D", "-m", "640", "-t", shared + "/t/u", "a", "b"},
       {shared + "/t/u/a", shared + "/t/u/b"}},
      {{"-s", "--strip-program=true", "-m", "640", "a", "b", shared},
       {shared + "/a", shared + "/b"}},
      {{"-s", "--strip-program=true", "-m", "640", "-D", "-t", shared + "/s", "a"},
       {shared + "/s/a"}},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.args[0] + " " + r.args.back());
    run_result result = install(r.args);
    EXPECT_EQ(result.status, 0) << result.err;
    for (const std::string &file : r.files) {
      EXPECT_EQ(access_list(file), minimal_640) << file;
    }
  }
}

TEST_F(replace_test, a_default_list_added_while_installing_reaches_no_file) {
  REQUIRE_ROOT();
  // The directory belongs to another user, who gives it a default list with
  // an entry of their own while install fills it: the files made after
  // that keep no entry of it.
  scratch_mount mount;
  mount_image(mount, "ext4", 16, "acl");
  REQUIRE_MOUNT(mount);
  const unprivileged_user nobody = unprivileged();
  std::vector<std::string> args = {"-m", "640", "-t", mount.path + "/theirs"};
  const int count = 400;
  for (int i = 0; i < count; i++) {
    std::string name = "s" + std::to_string(i);
    write_file(at(name), "source\n");
    args.push_back(name);
  }
  const std::string theirs = mount.path + "/theirs";
  const std::string first = theirs + "/s0";
  const std::string last = theirs + "/s" + std::to_string(count - 1);
  bool added_midway = false;
  for (int attempt = 0; attempt < 5 && !added_midway; attempt++) {
    run_command({"rm", "-rf", theirs});
    ASSERT_EQ(mkdir(theirs.c_str(), 0755), 0);
    ASSERT_EQ(chown(theirs.c_str(), nobody.uid, nobody.gid), 0);
    pid_t pid = start_install(dir.path, args);
    for (int i = 0; i < 200000 && !path_exists(first); i++) {
    }
    ASSERT_EQ(run_command({"setfacl", "-d", "-m", named_user_default, theirs}), 0);
    added_midway = path_exists(first) && !path_exists(last);
    int status;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    for (int i = 0; i < count; i++) {
      std::string file = theirs + "/s" + std::to_string(i);
      ASSERT_EQ(access_list(file), minimal_640) << file;
    }
  }
  EXPECT_TRUE(added_midway) << "the list was never added while install ran";
}

}  // namespace

namespace {

TEST_F(replace_test, atomic_new_destinations_leave_nothing_even_after_sigkill) {
  // A new destination is built as a file without a name until it is
  // complete, so not even SIGKILL can leave a piece of it.
  std::string data(big_size, 'K');
  write_file(at("big"), data);
  std::mt19937 random(777);
  int interrupted = 0;
  for (int run = 0; run < 10; run++) {
    unlink(at("d/big").c_str());
    pid_t pid = start_install(dir.path, {"--atomic", "big", "d"});
    // Once the new file is open, at some point of its copy.
    bool opened = wait_for_file_in(pid, at("d/"));
    usleep(std::uniform_int_distribution<int>(0, 5000)(random));
    kill(pid, SIGKILL);
    int status;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    interrupted += opened && WIFSIGNALED(status);
    EXPECT_TRUE(temporaries_in(at("d")).empty());
    if (path_exists(at("d/big"))) {
      EXPECT_TRUE(read_file(at("d/big")) == data);
      EXPECT_EQ(mode_of("d/big"), 0755u);
    }
  }
  EXPECT_GE(interrupted, 5);
  if (running_as_root()) {
    // Without the privilege to link a descriptor directly, through its alias.
    const unprivileged_user nobody = unprivileged();
    ASSERT_EQ(chown(at("d").c_str(), nobody.uid, nobody.gid), 0);
    unlink(at("d/a").c_str());
    run_options o;
    o.uid = nobody.uid;
    o.gid = nobody.gid;
    run_result r = install({"--atomic", "-m", "640", "a", "d"}, o);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(at("d/a")), "alpha\n");
    EXPECT_EQ(mode_of("d/a"), 0640u);
    EXPECT_EQ(stat_path(at("d/a")).st_uid, nobody.uid);
  }
}

}  // namespace

namespace {

// An old set-user-ID or set-group-ID program that install lets go of keeps
// neither bit: not under its backup name, nor through another link to it.
TEST_F(replace_test, an_old_set_id_file_loses_its_bits_when_let_go) {
  struct set_id_case {
    const char *name;
    std::vector<std::string> options;
    std::string kept;  // the old file's other name afterwards
  };
  const set_id_case cases[] = {
      {"simple backup", {"-b"}, "d/prog~"},
      {"numbered backup", {"--backup=numbered"}, "d/prog.~1~"},
      {"atomic, backup", {"--atomic", "-b"}, "d/prog~"},
      {"another link", {}, "d/other"},
      {"another link, atomic", {"--atomic"}, "d/other"},
      {"another link, strip", {"-s", "--strip-program=true"}, "d/other"},
  };
  for (const set_id_case &c : cases) {
    SCOPED_TRACE(c.name);
    run_command({"rm", "-rf", at("d")});
    mkdir(at("d").c_str(), 0755);
    write_file(at("d/prog"), "old\n");
    ASSERT_EQ(chmod(at("d/prog").c_str(), 06755), 0);
    ASSERT_EQ(link(at("d/prog").c_str(), at("d/other").c_str()), 0);
    std::vector<std::string> args = c.options;
    args.insert(args.end(), {"-m", "4755", "a", "d/prog"});
    run_result r = install(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(mode_of("d/prog"), 04755u);
    EXPECT_EQ(read_file(at(c.kept)), "old\n");
    EXPECT_EQ(mode_of(c.kept), 0755u);
  }
  if (running_as_root()) {
    // An old program its owner may not read, installed over by that owner.
    const unprivileged_user nobody = unprivileged();
    run_command({"rm", "-rf", at("d")});
    mkdir(at("d").c_str(), 0755);
    write_file(at("d/prog"), "old\n");
    ASSERT_EQ(chown(at("d").c_str(), nobody.uid, nobody.gid), 0);
    ASSERT_EQ(chown(at("d/prog").c_str(), nobody.uid, nobody.gid), 0);
    ASSERT_EQ(chmod(at("d/prog").c_str(), 04311), 0);
    run_options o;
    o.uid = nobody.uid;
    o.gid = nobody.gid;
    run_result r = install({"-b", "a", "d/prog"}, o);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(mode_of("d/prog~"), 0311u);
  }
}

// When the copy fails after the backup was made, the old file goes back
// under its name with the bits it had.
TEST_F(replace_on_tmpfs_test, an_undone_backup_gets_its_set_id_bits_back) {
  write_file(at("big"), std::string(400 * 1024, 'B'));
  for (const char *atomic : {"", "--atomic"}) {
    SCOPED_TRACE(atomic);
    std::string dst = in_mount("prog");
    write_file(dst, "old\n");
    ASSERT_EQ(chmod(dst.c_str(), 06755), 0);
    std::vector<std::string> args = {"-b", at("big"), dst};
    if (*atomic != '\0') {
      args.insert(args.begin(), atomic);
    }
    run_result r = install(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(read_file(dst), "old\n");
    EXPECT_EQ(stat_path(dst).st_mode & 07777, 06755u);
    EXPECT_FALSE(path_exists(dst + "~"));
  }
}

}  // namespace

namespace {

// A copy that fails with its data incomplete removes its file from the
// destination's name only while the name still holds it: a file renamed
// over it meanwhile stays. The failing copy is held back a while (and a
// clone refused, so that the copy is the kernel's).
TEST_F(replace_test, a_failed_copy_removes_only_its_own_file) {
  REQUIRE_STRACE();
  pid_t racer = fork();
  if (racer == 0) {
    usleep(150000);
    write_file(at("d/planted.tmp"), "planted\n");
    _exit(rename(at("d/planted.tmp").c_str(), at("d/dst").c_str()) == 0 ? 0 : 1);
  }
  run_options o;
  o.cwd = dir.path;
  run_result r =
      run_traced({"-o", "/dev/null", "-e", "inject=copy_file_range:error=ENOSPC:delay_enter=300000",
                  "-e", "inject=ioctl:error=EOPNOTSUPP"},
                 install_program(), {"a", "d/dst"}, o);
  int status;
  ASSERT_EQ(waitpid(racer, &status, 0), racer);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(read_file(at("d/dst")), "planted\n");
}

}  // namespace
