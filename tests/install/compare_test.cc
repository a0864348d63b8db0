// Compare mode: an up-to-date destination is left completely alone, and
// every difference in type, contents, mode, owner or group leads to a copy.
#include "install_run.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <functional>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct compare_test : install_run {
  // Installs a to c once, as every case starts.
  void SetUp() override {
    write_file(at("a"), "alpha\n");
    run_result r = install({"-m", "644", "a", "c"});
    ASSERT_EQ(r.status, 0) << r.err;
  }

  // Runs install -C -v with the given options; true when it copied.
  bool copies(const std::vector<std::string> &options,
              const std::vector<std::string> &files = {"a", "c"}) {
    std::vector<std::string> args = {"-C", "-v"};
    args.insert(args.end(), options.begin(), options.end());
    args.insert(args.end(), files.begin(), files.end());
    run_result r = install(args);
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out.find(" -> ") != std::string::npos;
  }
};

TEST_F(compare_test, an_up_to_date_destination_keeps_its_inode_and_times) {
  const struct timespec old_times[2] = {{1000000000, 5}, {1000000000, 7}};
  ASSERT_EQ(utimensat(AT_FDCWD, at("c").c_str(), old_times, 0), 0);
  struct stat before = stat_path(at("c"));

  run_result r = install({"-C", "-v", "-b", "-m", "644", "a", "c"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  struct stat after = stat_path(at("c"));
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_FALSE(path_exists(at("c~")));
}

TEST_F(compare_test, every_difference_leads_to_a_copy) {
  struct change_case {
    const char *name;
    std::function<void()> change;
    std::vector<std::string> options;
    bool copied;
  };
  const change_case cases[] = {
      {"nothing changed", [] {}, {"-m", "644"}, false},
      {"another mode requested", [] {}, {"-m", "755"}, true},
      {"a special mode bit requested", [] {}, {"-m", "4644"}, true},
      {"contents of the same size",
       [this] { write_file(at("c"), "alphA\n", 0644); },
       {"-m", "644"},
       true},
      {"a longer destination",
       [this] { write_file(at("c"), "alpha\nmore\n", 0644); },
       {"-m", "644"},
       true},
      {"set-group-id on the destination",
       [this] { chmod(at("c").c_str(), 02644); },
       {"-m", "644"},
       true},
      {"destination is a link to an identical file",
       [this] {
         rename(at("c").c_str(), at("c2").c_str());
         symlink("c2", at("c").c_str());
       },
       {"-m", "644"},
       true},
  };
  for (const change_case &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(install({"-m", "644", "a", "c"}).status, 0);
    c.change();
    EXPECT_EQ(copies(c.options), c.copied);
  }
}

TEST_F(compare_test, missing_destination_or_linked_source_copies) {
  EXPECT_TRUE(copies({"-m", "644"}, {"a", "new"}));
  ASSERT_EQ(symlink("a", at("link").c_str()), 0);
  ASSERT_EQ(install({"-m", "644", "link", "c"}).status, 0);
  EXPECT_TRUE(copies({"-m", "644"}, {"link", "c"}));
}

TEST_F(compare_test, contents_are_compared_block_after_block) {
  std::string big(3 * 4096 + 100, 'x');
  write_file(at("big"), big);
  ASSERT_EQ(install({"-m", "644", "big", "big2"}).status, 0);
  EXPECT_FALSE(copies({"-m", "644"}, {"big", "big2"}));
  big[2 * 4096 + 1] = 'y';
  write_file(at("big2"), big);
  EXPECT_TRUE(copies({"-m", "644"}, {"big", "big2"}));

  write_file(at("empty"), "");
  ASSERT_EQ(install({"-m", "644", "empty", "empty2"}).status, 0);
  EXPECT_FALSE(copies({"-m", "644"}, {"empty", "empty2"}));
}

TEST_F(compare_test, owner_and_group_are_those_installing_would_give) {
  REQUIRE_ROOT();
  const unprivileged_user nobody = unprivileged();
  const std::string uid = std::to_string(nobody.uid), gid = std::to_string(nobody.gid);
  // Without -o and -g the expected owner is the real user of the run.
  EXPECT_FALSE(copies({"-m", "644"}));
  EXPECT_TRUE(copies({"-m", "644", "-o", uid}));
  EXPECT_FALSE(copies({"-m", "644", "-o", uid}));
  EXPECT_TRUE(copies({"-m", "644"}));
  EXPECT_TRUE(copies({"-m", "644", "-g", gid}));
  EXPECT_FALSE(copies({"-m", "644", "-g", gid}));
  EXPECT_EQ(stat_path(at("c")).st_gid, nobody.gid);

  // An unprivileged user compares against its own ids.
  ASSERT_EQ(chown(dir.path.c_str(), nobody.uid, nobody.gid), 0);
  run_options o;
  o.uid = nobody.uid;
  o.gid = nobody.gid;
  ASSERT_EQ(install({"-m", "644", "a", "mine"}, o).status, 0);
  struct stat before = stat_path(at("mine"));
  run_result r = install({"-C", "-v", "-m", "644", "a", "mine"}, o);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(stat_path(at("mine")).st_ino, before.st_ino);
}

// A set-user-ID and set-group-ID root copy of the program started by nobody
// runs with real ids nobody and effective ids root: the destination that
// installing would give nobody is the up-to-date one.
TEST_F(compare_test, expected_owner_and_group_are_the_real_ids) {
  REQUIRE_ROOT();
  const unprivileged_user nobody = unprivileged();
  std::string setid_copy = at("setid-install");
  write_file(setid_copy, read_file(install_program()), 0755);
  ASSERT_EQ(chown(setid_copy.c_str(), 0, 0), 0);
  ASSERT_EQ(chmod(setid_copy.c_str(), 06755), 0);
  ASSERT_EQ(chown(dir.path.c_str(), nobody.uid, nobody.gid), 0);
  run_options o;
  o.cwd = dir.path;
  o.argv0 = "install";
  o.uid = nobody.uid;
  o.gid = nobody.gid;
  struct statvfs fs;
  ASSERT_EQ(statvfs(dir.path.c_str(), &fs), 0);
  // Not on a nosuid file system, and not with a runtime (such as a
  // sanitizer's) that refuses to run set-user-ID.
  run_result probe = run_program(setid_copy, {"--version"}, o);
  if ((fs.f_flag & ST_NOSUID) != 0 || probe.status != 0) {
    GTEST_SKIP() << "the copy cannot run set-user-ID here";
  }

  ASSERT_EQ(chown(at("c").c_str(), nobody.uid, nobody.gid), 0);
  struct stat before = stat_path(at("c"));
  run_result r = run_program(setid_copy, {"-C", "-v", "-m", "644", "a", "c"}, o);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  struct stat after = stat_path(at("c"));
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_uid, nobody.uid);
  EXPECT_EQ(after.st_gid, nobody.gid);
}

}  // namespace
