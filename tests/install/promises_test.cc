// What the replace path promises, each promise shown by the run that breaks
// when it is not kept: the private directory is the one install made (not a
// link, not another user's, not open to others) and is gone at exit; a name
// that appeared meanwhile is never replaced by a plain commit; a failed
// backup after --atomic's exchange gives the old file its name back; every
// destination of a run is made once; -C changes neither the source nor what
// a link put in the destination's place leads to; a failed copy in place
// removes only its own file.
//
// Windows that are narrow by nature are held open by strace (held_window.h).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "install_run.h"
#include "support/held_window.h"

namespace {

using names = std::vector<std::string>;

struct promises_test : install_sources {};

// The owner of the destination's directory puts something else under the
// private directory's name right after install made it: a link to a
// directory of root's, a directory of its own, a directory of root's that
// others may enter. Install refuses each; the strip program never runs.
TEST_F(promises_test, a_private_directory_swapped_after_its_making_is_refused) {
  REQUIRE_ROOT();
  REQUIRE_STRACE();
  ASSERT_EQ(mkdir(at("vault").c_str(), 0700), 0);
  write_file(at("vault/precious"), "precious\n", 0600);
  const std::string log = at("strip.log");
  std::string strip = write_script("strip", "ls -A > '" + log + "'\n");
  struct row {
    const char *name;
    const char *swap;  // run as nobody in p with $d the private directory's name
  } rows[] = {
      {"a link to root's directory", "ln -s ../vault \"$d\""},
      {"a directory of the user's", "mkdir -m 700 \"$d\""},
      {"root's directory open to others", "mv open \"$d\""},
  };
  int number = 0;
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    std::string p;
    held_run run = hold_until_done([&](int, int delay_ms) {
      p = users_dir(number++);
      EXPECT_EQ(mkdir((p + "/open").c_str(), 0755), 0);
      unlink(log.c_str());
      run_options o;
      o.cwd = dir.path;
      return run_holding(install_program(), {"-s", "--strip-program=" + strip, "a", p + "/dst"}, o,
                         {"mkdirat", "", delay_ms, 1}, [&] {
                           as_nobody(p, std::string("for d in .melvane-*; do mv \"$d\" taken; ") +
                                            r.swap + "; done");
                         });
    });
    ASSERT_TRUE(run.reached) << run.result.err;
    EXPECT_TRUE(run.held);
    EXPECT_FALSE(run.hung);
    EXPECT_EQ(run.result.status, 1) << run.result.err;
    EXPECT_FALSE(path_exists(log)) << "the strip program ran in: " << read_file(log);
    EXPECT_FALSE(path_exists(p + "/dst"));
    EXPECT_EQ(names_in(at("vault")), names{"precious"});
  }
}

// Whatever the strip program leaves beside its file, and whether it
// succeeds, the private directory is gone when install ends.
TEST_F(promises_test, the_private_directory_is_emptied_and_removed_at_exit) {
  struct row {
    const char *name;
    const char *script;
    std::vector<std::string> options;
    int status;
  } rows[] = {
      {"a plain strip", "exit 0\n", {}, 0},
      {"leftovers", "echo x > \"$1.tmp\"; ln -s \"$1\" \"$1.link\"\n", {}, 0},
      {"leftovers with --atomic", "echo x > \"$1.tmp\"\n", {"--atomic"}, 0},
      {"leftovers and a failure", "echo x > \"$1.tmp\"; exit 1\n", {}, 1},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    std::string strip = write_script("strip", r.script);
    std::vector<std::string> args = r.options;
    args.insert(args.end(), {"-s", "--strip-program=" + strip, "a", "d/f"});
    run_result result = install(args);
    EXPECT_EQ(result.status, r.status) << result.err;
    EXPECT_EQ(names_in(at("d")), r.status == 0 ? names{"f"} : names{});
    unlink(at("d/f").c_str());
  }
}

// A name that appears while the strip program runs belongs to someone else:
// a plain install fails rather than replace it.
TEST_F(promises_test, a_name_that_appeared_during_the_strip_is_kept) {
  std::string strip = write_script("strip", "echo other > '" + at("d/f") + "'\n");
  run_result r = install({"-s", "--strip-program=" + strip, "a", "d/f"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "install: cannot create regular file 'd/f': File exists\n");
  EXPECT_EQ(read_file(at("d/f")), "other\n");
  EXPECT_EQ(names_in(at("d")), names{"f"});
}

// The same for a file built without a name (a new owner and a set-id mode):
// its link into place is exclusive too.
TEST_F(promises_test, a_name_that_appeared_before_the_link_is_kept) {
  REQUIRE_ROOT();
  REQUIRE_STRACE();
  held_run run = hold_until_done([&](int, int delay_ms) {
    unlink(at("d/f").c_str());
    run_options o;
    o.cwd = dir.path;
    return run_holding(install_program(), {"-o", "nobody", "-m", "4755", "a", "d/f"}, o,
                       {"fchown", "", delay_ms, 1}, [&] { write_file(at("d/f"), "other\n"); });
  });
  ASSERT_TRUE(run.reached) << run.result.err;
  EXPECT_TRUE(run.held);
  EXPECT_EQ(run.result.status, 1);
  EXPECT_EQ(run.result.err,
            std::string(install_program()) + ": cannot create regular file 'd/f': File exists\n");
  EXPECT_EQ(read_file(at("d/f")), "other\n");
  EXPECT_EQ(stat_path(at("d/f")).st_uid, 0u);
}

// --atomic -b exchanges the new file into the name, then moves the old one
// to its backup name; when that move fails, the old file gets its name back.
TEST_F(promises_test, a_failed_backup_after_the_exchange_gives_the_old_file_back) {
  // The old file goes to its backup name by a second link; where no link can
  // be made (refused here by strace), it is exchanged into the private
  // directory and must be exchanged back when its backup fails.
  for (bool link_refused : {false, true}) {
    if (link_refused && !strace_available()) {
      continue;
    }
    for (bool strip : {false, true}) {
      SCOPED_TRACE(std::string(strip ? "with -s" : "without -s") +
                   (link_refused ? ", no second link" : ""));
      write_file(at("d/a"), "old\n", 0644);
      ASSERT_EQ(mkdir(at("d/a~").c_str(), 0755), 0);
      write_file(at("d/a~/x"), "", 0644);
      std::vector<std::string> args = {"--atomic", "-b", "a", "d"};
      if (strip) {
        args.insert(args.begin(), {"-s", "--strip-program=/bin/true"});
      }
      run_result r;
      if (link_refused) {
        // Only the link that makes the old file's second name, NAME.old in
        // the private directory, is refused.
        run_options o;
        o.cwd = dir.path;
        r = run_traced({"-o", "/dev/null", "-P", "a.old", "-e", "inject=linkat:error=EXDEV"},
                       install_program(), args, o);
        // The program's own name in its messages is its path under strace.
        r.err.replace(0, std::string(install_program()).size(), "install");
      } else {
        r = install(args);
      }
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, "install: cannot backup 'd/a': Is a directory\n");
      EXPECT_EQ(read_file(at("d/a")), "old\n");
      EXPECT_EQ(names_in(at("d")), (names{"a", "a~"}));
      run_command({"rm", "-rf", at("d/a~")});
    }
  }
}

// Two sources with one final component: the second does not overwrite the
// file the first made, whichever way the file was built.
TEST_F(promises_test, a_destination_is_made_once_per_run) {
  ASSERT_EQ(mkdir(at("x").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(at("y").c_str(), 0755), 0);
  write_file(at("x/a"), "from x\n");
  write_file(at("y/a"), "from y\n");
  for (std::vector<std::string> options : {std::vector<std::string>{"--atomic"},
                                           {"-s", "--strip-program=/bin/true"},
                                           {"--atomic", "-s", "--strip-program=/bin/true"}}) {
    SCOPED_TRACE(options[0] + " " + options.back());
    unlink(at("d/a").c_str());
    options.insert(options.end(), {"x/a", "y/a", "d"});
    run_result r = install(options);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "install: will not overwrite just-created 'd/a' with 'y/a'\n");
    EXPECT_EQ(read_file(at("d/a")), "from x\n");
  }
}

// An up-to-date destination gets its owner and mode again; the source is
// never touched.
TEST_F(promises_test, compare_leaves_the_source_alone) {
  write_file(at("dst"), "alpha\n", 0755);
  ASSERT_EQ(chmod(at("a").c_str(), 0644), 0);
  ino_t before = stat_path(at("dst")).st_ino;
  run_result r = install({"-C", "-m", "755", "a", "dst"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(stat_path(at("dst")).st_ino, before) << "the destination was copied";
  EXPECT_EQ(mode_of("a"), 0644u);
}

// A link put in the destination's place between -C's look at the name and
// its open is not followed: the destination is copied as a file, whatever
// the link leads to.
TEST_F(promises_test, compare_does_not_follow_a_link_put_in_place) {
  REQUIRE_STRACE();
  write_file(at("twin"), "alpha\n", 0755);
  held_run run = hold_until_done([&](int, int delay_ms) {
    write_file(at("dst"), "alpha\n", 0755);
    run_options o;
    o.cwd = dir.path;
    return run_holding(install_program(), {"-C", "-m", "755", "a", "dst"}, o,
                       {"newfstatat", "dst", delay_ms, 1}, [&] {
                         unlink(at("dst").c_str());
                         EXPECT_EQ(symlink("twin", at("dst").c_str()), 0);
                       });
  });
  ASSERT_TRUE(run.reached) << run.result.err;
  EXPECT_TRUE(run.held);
  EXPECT_EQ(run.result.status, 0) << run.result.err;
  struct stat st = stat_path(at("dst"));
  EXPECT_TRUE(S_ISREG(st.st_mode)) << "the link stayed";
  EXPECT_EQ(read_file(at("dst")), "alpha\n");
  EXPECT_EQ(read_file(at("twin")), "alpha\n");
}

// A copy in place that fails (the file system fills up) removes the file it
// made, but not the file someone renamed over that name meanwhile.
TEST_F(promises_test, a_failed_copy_removes_only_its_own_file) {
  REQUIRE_ROOT();
  REQUIRE_STRACE();
  scratch_mount small;
  mount_tmpfs(small, 256);
  REQUIRE_MOUNT(small);
  write_file(at("big"), std::string(1024 * 1024, 'B'));
  const std::string theirs = small.path + "/theirs";
  held_run run = hold_until_done([&](int, int delay_ms) {
    unlink((small.path + "/dst").c_str());
    run_options o;
    o.cwd = small.path;
    // The second open of the name creates the file; the first tries it as a
    // target directory.
    return run_holding(install_program(), {at("big"), "dst"}, o, {"openat", "dst", delay_ms, 2},
                       [&] {
                         write_file(theirs, "theirs\n", 0644);
                         EXPECT_EQ(rename(theirs.c_str(), (small.path + "/dst").c_str()), 0);
                       });
  });
  ASSERT_TRUE(run.reached) << run.result.err;
  EXPECT_TRUE(run.held);
  EXPECT_EQ(run.result.status, 1);
  EXPECT_EQ(run.result.err,
            std::string(install_program()) + ": error writing 'dst': No space left on device\n");
  EXPECT_EQ(read_file(small.path + "/dst"), "theirs\n");
}

}  // namespace
