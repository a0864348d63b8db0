// The private directory install makes for a file it builds out of reach:
// used only when it is the one this run made, removed only by a name that
// still holds it, free of any access list, and made elsewhere when the
// destination's directory can hold none.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "install_run.h"
#include "processes.h"
#include "support/held_window.h"

namespace {

// The name in dir of the entry with inode ino, or "".
std::string entry_with_inode(const std::string &dir, ino_t ino) {
  for (const std::string &name : names_in(dir)) {
    struct stat st;
    if (lstat((dir + "/" + name).c_str(), &st) == 0 && st.st_ino == ino) {
      return name;
    }
  }
  return "";
}

bool starts_with(const std::string &text, const std::string &prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

struct private_dir_test : install_sources {
  std::string shared;  // a directory another user owns
  void SetUp() override {
    install_sources::SetUp();
    shared = at("p");
    mkdir(shared.c_str(), 0755);
    if (running_as_root()) {
      ASSERT_EQ(chown(shared.c_str(), unprivileged().uid, unprivileged().gid), 0);
    }
  }

  // As the other user: waits for install to make a private directory in
  // the shared directory and exchanges shared/swap into its name. Returns
  // once the watch is set.
  // With make_meanwhile, shared/swap is made by it as root once the private
  // directory appeared (so it is younger than install's mkdirat), and only
  // then does the other user exchange it in.
  pid_t start_exchanger(const std::function<void(const std::string &)> &make_meanwhile = nullptr) {
    int ready[2];
    if (pipe(ready) != 0) {
      return -1;
    }
    pid_t pid = fork();
    if (pid == 0) {
      close(ready[0]);
      int watch = inotify_init1(IN_CLOEXEC);
      if ((!make_meanwhile && !become_unprivileged()) || watch < 0 ||
          inotify_add_watch(watch, shared.c_str(), IN_CREATE) < 0 || write(ready[1], "x", 1) != 1) {
        _exit(126);
      }
      alignas(inotify_event) char events[4096];
      for (;;) {
        ssize_t n = read(watch, events, sizeof events);
        if (n <= 0) {
          _exit(1);
        }
        for (ssize_t at = 0; at < n;) {
          const inotify_event *e = reinterpret_cast<const inotify_event *>(events + at);
          at += static_cast<ssize_t>(sizeof *e + e->len);
          if (e->len > 0 && starts_with(e->name, ".melvane-")) {
            std::string made = shared + "/" + e->name;
            std::string swap = shared + "/swap";
            if (make_meanwhile) {
              make_meanwhile(swap);
              if (!become_unprivileged()) {
                _exit(126);
              }
            }
            _exit(renameat2(AT_FDCWD, swap.c_str(), AT_FDCWD, made.c_str(), RENAME_EXCHANGE) == 0
                      ? 0
                      : 2);
          }
        }
      }
    }
    close(ready[1]);
    char c;
    bool set = read(ready[0], &c, 1) == 1;
    close(ready[0]);
    return set ? pid : -1;
  }
};

// The owner of the destination's directory exchanges something of its
// choosing into the name of the private directory while mkdirat is held
// back: what install then finds there is refused with a message saying what
// it is, and nothing of it is used, emptied or removed.
TEST_F(private_dir_test, what_takes_the_new_directory_s_name_is_refused_and_left_alone) {
  REQUIRE_STRACE();
  REQUIRE_ROOT();
  const unprivileged_user nobody = unprivileged();
  write_file(at("src"), "legit\n");
  struct swap_case {
    const char *name;
    std::function<void(const std::string &)> make;
    std::string found;
  };
  const swap_case cases[] = {
      {"install's own directory, not empty",
       [](const std::string &swap) {
         mkdir(swap.c_str(), 0700);
         write_file(swap + "/data", "precious\n");
       },
       "the directory there is not empty"},
      {"a directory with a subdirectory",
       [](const std::string &swap) {
         mkdir(swap.c_str(), 0700);
         mkdir((swap + "/sub").c_str(), 0700);
       },
       "the directory there is not empty"},
      {"the other user's directory",
       [nobody](const std::string &swap) {
         mkdir(swap.c_str(), 0700);
         EXPECT_EQ(chown(swap.c_str(), nobody.uid, nobody.gid), 0);
       },
       "the directory there belongs to another user"},
      {"install's own directory, open to others",
       [](const std::string &swap) { mkdir(swap.c_str(), 0755); },
       "the directory there is open to other users"},
      {"install's own empty directory, made earlier",
       [](const std::string &swap) { mkdir(swap.c_str(), 0700); },
       "another file took the place of the directory made there"},
      {"a symbolic link to install's own directory",
       [this](const std::string &swap) {
         mkdir(at("rootdir").c_str(), 0700);
         EXPECT_EQ(symlink(at("rootdir").c_str(), swap.c_str()), 0);
       },
       "another file took the place of the directory made there"},
  };
  for (const swap_case &c : cases) {
    SCOPED_TRACE(c.name);
    run_command({"rm", "-rf", shared + "/swap", at("rootdir")});
    c.make(shared + "/swap");
    // File times come from a clock that moves a tick (up to 10 ms) at a
    // time: what was made within install's tick counts as made since. Made
    // earlier is made some ticks before.
    usleep(50 * 1000);
    // An old destination: refused before anything of it is let go.
    write_file(shared + "/dst", "old\n", 0755);
    struct stat swapped = stat_path(shared + "/swap");
    std::vector<std::string> inside = names_in(shared + "/swap");
    pid_t exchanger = start_exchanger();
    ASSERT_GT(exchanger, 0);
    run_result r = traced("inject=mkdirat:delay_exit=200000",
                          {"-s", "--strip-program=/bin/true", "-m", "755", "src", shared + "/dst"});
    int exchanged;
    ASSERT_EQ(waitpid(exchanger, &exchanged, 0), exchanger);
    ASSERT_TRUE(WIFEXITED(exchanged) && WEXITSTATUS(exchanged) == 0) << exchanged;
    EXPECT_EQ(r.status, 1) << r.err;
    const std::string prefix =
        std::string(install_program()) + ": refusing to use '" + shared + "/.melvane-";
    EXPECT_TRUE(starts_with(r.err, prefix)) << r.err;
    EXPECT_EQ(r.err.substr(r.err.size() - std::min(r.err.size(), c.found.size() + 1)),
              c.found + "\n")
        << r.err;
    EXPECT_EQ(read_file(shared + "/dst"), "old\n");
    // What was swapped in is still there, as it was.
    std::string now = entry_with_inode(shared, swapped.st_ino);
    ASSERT_FALSE(now.empty());
    struct stat after = stat_path(shared + "/" + now);
    EXPECT_EQ(after.st_mode, swapped.st_mode);
    EXPECT_EQ(after.st_nlink, swapped.st_nlink);
    if (path_exists(shared + "/" + now + "/data")) {
      EXPECT_EQ(read_file(shared + "/" + now + "/data"), "precious\n");
    }
    EXPECT_EQ(names_in(shared + "/" + now), inside);
    if (S_ISLNK(swapped.st_mode)) {
      EXPECT_TRUE(names_in(at("rootdir")).empty());
      EXPECT_TRUE(path_exists(at("rootdir")));
    }
    for (const std::string &name : names_in(shared)) {
      unlink((shared + "/" + name).c_str());
    }
    run_command({"rm", "-rf", shared + "/" + now});
    run_command({"rm", "-rf", shared + "/swap"});
  }
}

// What takes the name may be younger than install's mkdirat and belong to
// install's user, as another run's private directory or a directory another
// root process makes does: only the link and the mode tell it apart.
TEST_F(private_dir_test, what_install_s_user_made_meanwhile_is_refused_too) {
  REQUIRE_STRACE();
  REQUIRE_ROOT();
  write_file(at("src"), "legit\n");
  const std::string elsewhere = at("elsewhere");
  struct swap_case {
    const char *name;
    std::function<void(const std::string &)> make;
    std::string found;
  };
  const swap_case cases[] = {
      {"a new directory open to others", [](const std::string &swap) { mkdir(swap.c_str(), 0755); },
       "the directory there is open to other users"},
      {"a link to a new private directory",
       [elsewhere](const std::string &swap) {
         // Made in the exchanger, which ends at once when it cannot.
         if (mkdir(elsewhere.c_str(), 0700) != 0 || symlink(elsewhere.c_str(), swap.c_str()) != 0) {
           _exit(3);
         }
       },
       "another file took the place of the directory made there"},
  };
  for (const swap_case &c : cases) {
    SCOPED_TRACE(c.name);
    run_command({"rm", "-rf", shared + "/swap", elsewhere});
    write_file(shared + "/dst", "old\n", 0755);
    pid_t exchanger = start_exchanger(c.make);
    ASSERT_GT(exchanger, 0);
    run_result r = traced("inject=mkdirat:delay_exit=200000",
                          {"-s", "--strip-program=/bin/true", "-m", "755", "src", shared + "/dst"});
    int exchanged;
    ASSERT_EQ(waitpid(exchanger, &exchanged, 0), exchanger);
    ASSERT_TRUE(WIFEXITED(exchanged) && WEXITSTATUS(exchanged) == 0) << exchanged;
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err.substr(r.err.size() - std::min(r.err.size(), c.found.size() + 1)),
              c.found + "\n")
        << r.err;
    EXPECT_EQ(read_file(shared + "/dst"), "old\n");
    // The new thing is still under the private directory's name, untouched.
    for (const std::string &name : names_in(shared)) {
      if (starts_with(name, ".melvane-")) {
        struct stat found;
        ASSERT_EQ(lstat((shared + "/" + name).c_str(), &found), 0);
        EXPECT_TRUE(S_ISLNK(found.st_mode) || (found.st_mode & 07777) == 0755) << name;
      }
    }
    if (path_exists(elsewhere)) {
      EXPECT_TRUE(names_in(elsewhere).empty());
    }
    run_command({"rm", "-rf", shared + "/swap", elsewhere});
    for (const std::string &name : names_in(shared)) {
      run_command({"rm", "-rf", shared + "/" + name});
    }
  }
}

// Once install has shown the private directory to be its own, the other
// user renames an empty directory of install's user into its name while the
// strip program runs: install finishes through its descriptor, and at the
// end leaves that directory alone.
TEST_F(private_dir_test, a_directory_renamed_into_the_name_later_is_never_removed) {
  REQUIRE_ROOT();
  const std::string started = at("started");
  std::string slow = write_script("slow", ": > '" + started + "'; sleep 1\n");
  mkdir((shared + "/keep").c_str(), 0700);
  struct stat keep = stat_path(shared + "/keep");
  pid_t attacker = start_repeating(
      [&] {
        if (!path_exists(started)) {
          return;
        }
        for (const std::string &name : names_in(shared)) {
          if (starts_with(name, ".melvane-")) {
            renameat2(AT_FDCWD, (shared + "/keep").c_str(), AT_FDCWD, (shared + "/" + name).c_str(),
                      RENAME_EXCHANGE);
            _exit(0);
          }
        }
      },
      become_unprivileged);
  run_result r = install({"-s", "--strip-program=" + slow, "-m", "755", "a", shared + "/dst"});
  stop_child(attacker);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(shared + "/dst"), "alpha\n");
  std::string now = entry_with_inode(shared, keep.st_ino);
  EXPECT_TRUE(starts_with(now, ".melvane-")) << now;
}

// A default access list on the destination's directory that grants another
// user access: neither the private directory nor what the strip program
// writes there inherits it, and the installed file carries none of it.
TEST_F(private_dir_test, no_access_list_reaches_the_private_directory_or_the_file) {
  REQUIRE_ROOT();
  scratch_mount mount;
  mount_image(mount, "ext4", 16, "acl");
  REQUIRE_MOUNT(mount);
  const std::string target = mount.path + "/shared";
  ASSERT_EQ(mkdir(target.c_str(), 0755), 0);
  ASSERT_EQ(chown(target.c_str(), unprivileged().uid, unprivileged().gid), 0);
  std::string output;
  ASSERT_EQ(run_command({"setfacl", "-d", "-m", "u:nobody:rwx,m::rwx", target}, &output), 0)
      << output;
  // Writes a new file and renames it over its argument, as strip programs
  // do, with an access list of its own that grants the other user access;
  // records the access list of the directory it runs in.
  const std::string log = at("log");
  std::string strip = write_script(
      "restrip",
      "getfacl -c -p \"$PWD\" > '" + log +
          "'; cat \"$1\" > \"$1.s\"; setfacl -m u:nobody:rwx \"$1.s\"; mv \"$1.s\" \"$1\"\n");
  struct acl_case {
    std::vector<std::string> options;
    mode_t mode;
    std::string listing;
  };
  const acl_case cases[] = {
      {{"-o", "0", "-g", "0", "-m", "4750"}, 04750, "user::rwx\ngroup::r-x\nother::---\n\n"},
      {{"-m", "640"}, 0640, "user::rw-\ngroup::r--\nother::---\n\n"},
      {{"--atomic", "-m", "640"}, 0640, "user::rw-\ngroup::r--\nother::---\n\n"},
  };
  for (const acl_case &c : cases) {
    SCOPED_TRACE(c.options.back());
    unlink((target + "/prog").c_str());
    std::vector<std::string> args = {"-s", "--strip-program=" + strip};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.insert(args.end(), {"a", target + "/prog"});
    run_result r = install(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(log), "user::rwx\ngroup::---\nother::---\n\n");
    std::string listing;
    ASSERT_EQ(run_command({"getfacl", "-c", "-p", target + "/prog"}, &listing), 0);
    EXPECT_EQ(listing, c.listing);
    EXPECT_EQ(stat_path(target + "/prog").st_mode & 07777, c.mode);
    EXPECT_EQ(names_in(target), std::vector<std::string>{"prog"});
  }
}

// An append-only directory takes new names but gives none back: a private
// directory made there could never be removed. The file is stripped in a
// private directory under $TMPDIR instead and copied into place, and
// nothing is left anywhere.
TEST_F(private_dir_test, an_append_only_directory_gets_its_file_stripped_elsewhere) {
  REQUIRE_ROOT();
  scratch_mount mount;
  mount_image(mount, "ext4", 16);
  REQUIRE_MOUNT(mount);
  const std::string target = mount.path + "/d";
  ASSERT_EQ(mkdir(target.c_str(), 0755), 0);
  if (run_command({"chattr", "+a", target}) != 0) {
    GTEST_SKIP() << "chattr +a failed";
  }
  const std::string tmp = at("tmp");
  ASSERT_EQ(mkdir(tmp.c_str(), 0755), 0);
  const std::string log = at("log");
  std::string strip =
      write_script("mark", "pwd > '" + log + "'; echo stripped >> \"$1\"; mkdir \"$1.junk\"\n");
  run_options o;
  o.env.push_back("TMPDIR=" + tmp);
  for (const char *form : {"", "--atomic"}) {
    SCOPED_TRACE(form);
    std::string name = *form != '\0' ? "atomic" : "plain";
    std::vector<std::string> args = {"-s", "--strip-program=" + strip, "a", target + "/" + name};
    if (*form != '\0') {
      args.insert(args.begin(), form);
    }
    run_result r = install(args, o);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(target + "/" + name), "alpha\nstripped\n");
    EXPECT_EQ(stat_path(target + "/" + name).st_mode & 07777, 0755u);
    EXPECT_TRUE(starts_with(read_file(log), tmp + "/.melvane-")) << read_file(log);
    EXPECT_TRUE(names_in(tmp).empty());
  }
  EXPECT_EQ(names_in(target), (std::vector<std::string>{"atomic", "plain"}));
  run_command({"chattr", "-a", target});
}

// A directory at its link limit takes no subdirectory: the file is stripped
// in a private directory under $TMPDIR and copied into place, over an old
// destination too, which is not lost on the way.
TEST_F(private_dir_test, a_directory_at_its_link_limit_gets_its_file_stripped_elsewhere) {
  REQUIRE_ROOT();
  scratch_mount mount;
  // Room for the subdirectories: an inode and a block each.
  mount_image(mount, "ext2", 300);
  REQUIRE_MOUNT(mount);
  const std::string target = mount.path + "/d";
  ASSERT_EQ(mkdir(target.c_str(), 0755), 0);
  int made = 0;
  for (;; made++) {
    if (mkdir((target + "/" + std::to_string(made)).c_str(), 0755) != 0) {
      break;
    }
  }
  if (errno != EMLINK) {
    GTEST_SKIP() << "no link limit after " << made << " subdirectories: " << strerror(errno);
  }
  const std::string tmp = at("tmp");
  ASSERT_EQ(mkdir(tmp.c_str(), 0755), 0);
  std::string strip = write_script("mark", "echo stripped >> \"$1\"\n");
  run_options o;
  o.env.push_back("TMPDIR=" + tmp);
  write_file(target + "/f", "old\n");
  run_result r = install({"-s", "--strip-program=" + strip, "a", target + "/f"}, o);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(target + "/f"), "alpha\nstripped\n");
  EXPECT_EQ(stat_path(target + "/f").st_mode & 07777, 0755u);
  EXPECT_TRUE(names_in(tmp).empty());
  EXPECT_EQ(names_in(target).size(), static_cast<size_t>(made) + 1);
}

}  // namespace
