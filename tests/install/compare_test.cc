// Compare mode: an up-to-date destination is left completely alone, and
// every difference in type, contents, mode, owner or group leads to a copy.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "install_run.h"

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
         ASSERT_EQ(symlink("c2", at("c").c_str()), 0);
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

// The byte offset on the device of the first extent of the file at path, or
// -1 when its data is not in one extent.
long long single_extent_offset(const std::string &path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return -1;
  }
  alignas(fiemap) char buffer[sizeof(fiemap) + 2 * sizeof(fiemap_extent)] = {};
  auto *map = reinterpret_cast<fiemap *>(buffer);
  map->fm_length = FIEMAP_MAX_OFFSET;
  map->fm_flags = FIEMAP_FLAG_SYNC;
  map->fm_extent_count = 2;
  long long offset = -1;
  if (ioctl(fd, FS_IOC_FIEMAP, map) == 0 && map->fm_mapped_extents == 1) {
    offset = static_cast<long long>(map->fm_extents[0].fe_physical);
  }
  close(fd);
  return offset;
}

// A source whose read fails is not known to be the same as the destination,
// whether it fails at its first byte (the memory file of the reading process
// itself, which has no memory at address 0) or after a first MiB that matches
// (a file on a device cut short below the rest of its data): the copy runs
// and reports the read error.
TEST_F(compare_test, a_source_that_cannot_be_read_is_copied) {
  write_file(at("empty"), "", 0644);
  run_result first_byte = install({"-C", "-m", "644", "/proc/self/mem", "empty"});
  EXPECT_EQ(first_byte.status, 1);
  EXPECT_EQ(first_byte.err, "install: error reading '/proc/self/mem': Input/output error\n");

  scratch_mount m;
  mount_image(m, "ext4", 64);
  REQUIRE_MOUNT(m);
  std::string data;
  for (int i = 0; data.size() < (2u << 20); i++) {
    data += std::to_string(i * 7919) + "\n";
  }
  data.resize(2u << 20);
  std::string source = m.path + "/src";
  write_file(source, data);
  write_file(at("copy"), data, 0644);
  long long offset = single_extent_offset(source);
  ASSERT_GE(offset, 0) << "the source is not in one extent";
  // Mounted again read-only, so that nothing of the source is cached and
  // nothing is written beyond the cut.
  ASSERT_EQ(run_command({"umount", m.path}), 0);
  ASSERT_EQ(run_command({"mount", "-o", "loop,ro", m.image, m.path}), 0);
  std::string device;
  ASSERT_EQ(run_command({"findmnt", "-n", "-o", "SOURCE", m.path}, &device), 0);
  device.erase(device.find_last_not_of("\n") + 1);
  ASSERT_EQ(truncate(m.image.c_str(), offset + (1 << 20)), 0);
  ASSERT_EQ(run_command({"losetup", "-c", device}), 0);
  run_result after_a_mib = install({"-C", "-m", "644", source, "copy"});
  EXPECT_EQ(after_a_mib.status, 1);
  EXPECT_EQ(after_a_mib.err, "install: error reading '" + source + "': Input/output error\n");
}

}  // namespace
