#include "permissions.h"

#include <acl/libacl.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/acl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "quote.h"
#include "support/cli.h"
#include "support/fixtures.h"
#include "unique_fd.h"

namespace {

// Number of entries in the access list of path: 3 for a minimal one.
int count_access_entries(const std::string &path) {
  acl_t acl = acl_get_file(path.c_str(), ACL_TYPE_ACCESS);
  if (acl == nullptr) {
    return -1;
  }
  int count = 0;
  acl_entry_t entry;
  for (int which = ACL_FIRST_ENTRY; acl_get_entry(acl, which, &entry) == 1;
       which = ACL_NEXT_ENTRY) {
    ++count;
  }
  acl_free(acl);
  return count;
}

// Creates an empty file with mode 0644 and returns a write-only descriptor.
int create_file(const std::string &path) {
  return open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
}

// ---------------------------------------------------------------------------
// apply_permissions

// Mounts a file system without access lists and gives one file a mode
// through its descriptor and another by name. Both must end with the mode,
// silently.
void expect_mode_set_without_access_lists(const char *fstype, int size_mib, const char *options,
                                          mode_t by_fd_mode, mode_t by_name_mode) {
  scratch_mount mount;
  mount_image(mount, fstype, size_mib, options);
  REQUIRE_MOUNT(mount);
  std::string by_fd = mount.path + "/by-fd";
  std::string by_name = mount.path + "/by-name";
  unique_fd fd(create_file(by_fd));
  ASSERT_TRUE(fd.valid());
  close(create_file(by_name));
  ASSERT_EQ(stat_path(by_fd).st_mode & 07777, 0644u);
  // The file system really refuses access lists.
  acl_t acl = acl_from_mode(0600);
  ASSERT_EQ(acl_set_fd(fd.get(), acl), -1);
  EXPECT_EQ(errno, EOPNOTSUPP);
  acl_free(acl);

  // A new file, given its mode as created: only the mode is changed.
  std::string created = mount.path + "/created";
  unique_fd created_fd(create_file(created));
  ASSERT_TRUE(created_fd.valid());
  mode_t created_mode = stat_path(created).st_mode;

  run_result result = run_in_child([&] {
    if (apply_permissions(by_fd.c_str(), fd.get(), by_fd_mode) != 0 ||
        apply_permissions(by_name.c_str(), -1, by_name_mode) != 0 ||
        apply_new_file_permissions(created.c_str(), created_fd.get(), by_fd_mode, created_mode) !=
            0) {
      _exit(1);
    }
  });
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(stat_path(by_fd).st_mode & 07777, by_fd_mode);
  EXPECT_EQ(stat_path(by_name).st_mode & 07777, by_name_mode);
  EXPECT_EQ(stat_path(created).st_mode & 07777, by_fd_mode);
}

TEST(apply_permissions_test, sets_mode_on_btrfs_without_access_lists) {
  REQUIRE_ROOT();
  expect_mode_set_without_access_lists("btrfs", 128, "noacl", 0600, 0640);
}

TEST(apply_permissions_test, sets_mode_on_vfat) {
  REQUIRE_ROOT();
  // New files there are 0644; of the mode only the write bits can change.
  expect_mode_set_without_access_lists("vfat", 16, "fmask=0133,dmask=0022", 0444, 0444);
}

// Makes the directory dir with a default list that gives the named user
// nobody access to everything made in it.
void make_shared_dir(const std::string &dir) {
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  std::string output;
  ASSERT_EQ(
      run_command({"setfacl", "-d", "-m", "u::rwx,g::rwx,o::rx,u:nobody:rwx,m::rwx", dir}, &output),
      0)
      << output;
}

TEST(apply_permissions_test, replaces_entries_inherited_from_default_list) {
  REQUIRE_ROOT();
  scratch_mount mount;
  mount_image(mount, "ext4", 16, "acl");
  REQUIRE_MOUNT(mount);
  std::string dir = mount.path + "/shared";
  ASSERT_NO_FATAL_FAILURE(make_shared_dir(dir));

  struct case_row {
    const char *name;
    bool through_descriptor;
    mode_t mode;
  };
  const case_row rows[] = {
      {"through the descriptor", true, 0600},
      {"by name", false, 0640},
  };
  for (const case_row &row : rows) {
    SCOPED_TRACE(row.name);
    std::string path = dir + "/" + row.name;
    unique_fd fd(create_file(path));
    ASSERT_TRUE(fd.valid());
    // The new file inherited the named-user entry and a mask.
    ASSERT_EQ(count_access_entries(path), 5);

    ASSERT_EQ(
        apply_permissions_quietly(path.c_str(), row.through_descriptor ? fd.get() : -1, row.mode),
        0);
    EXPECT_EQ(count_access_entries(path), 3);
    EXPECT_EQ(stat_path(path).st_mode & 07777, row.mode);
    std::string listing;
    ASSERT_EQ(run_command({"getfacl", "-c", "-p", path}, &listing), 0);
    EXPECT_EQ(listing.find("nobody"), std::string::npos) << listing;
  }
}

// New files in two directories, one with a default list that grants a
// named user access, taken in turns: every file ends with exactly the mode
// and a minimal list, whichever directory the file before it was made in.
// A file that was given extended entries after its creation loses them too.
TEST(apply_new_file_permissions_test, replaces_exactly_what_each_new_file_carries) {
  REQUIRE_ROOT();
  scratch_mount mount;
  mount_image(mount, "ext4", 16, "acl");
  REQUIRE_MOUNT(mount);
  std::string plain = mount.path + "/plain";
  std::string shared = mount.path + "/shared";
  ASSERT_EQ(mkdir(plain.c_str(), 0755), 0);
  ASSERT_NO_FATAL_FAILURE(make_shared_dir(shared));

  struct case_row {
    const char *name;
    const std::string &dir;
    mode_t mode;
    bool entry_added;  // a named-user entry set on the file after its creation
    int entries_before;
  };
  const case_row rows[] = {
      {"plain, mode as created", plain, 0644, false, 3},
      {"shared, mode as created", shared, 0644, false, 5},
      {"plain, other mode", plain, 0750, false, 3},
      {"shared, other mode", shared, 0600, false, 5},
      {"plain, entry added after creation", plain, 0644, true, 5},
  };
  for (const case_row &row : rows) {
    SCOPED_TRACE(row.name);
    std::string path = row.dir + "/" + row.name;
    unique_fd fd(create_file(path));
    ASSERT_TRUE(fd.valid());
    mode_t created_mode = stat_path(path).st_mode;
    if (row.entry_added) {
      std::string output;
      ASSERT_EQ(run_command({"setfacl", "-m", "u:nobody:rw", path}, &output), 0) << output;
    }
    ASSERT_EQ(count_access_entries(path), row.entries_before);

    ASSERT_EQ(apply_new_file_permissions(path.c_str(), fd.get(), row.mode, created_mode), 0);
    EXPECT_EQ(count_access_entries(path), 3);
    EXPECT_EQ(stat_path(path).st_mode & 07777, row.mode);
  }
}

TEST(apply_permissions_test, reports_failure_with_quoted_name) {
  temp_dir dir;
  std::string missing = dir / "missing";
  run_result result = run_in_child([&] {
    errno = 0;
    int status = apply_permissions(missing.c_str(), -1, 0600);
    _exit(status == -1 && errno == ENOENT ? 0 : 1);
  });
  EXPECT_EQ(result.status, 0);
  EXPECT_NE(result.err.find(std::string(": setting permissions for ") +
                            quote_locale(missing.c_str()) + ": No such file or directory\n"),
            std::string::npos)
      << result.err;
  EXPECT_EQ(result.out, "");

  errno = 0;
  EXPECT_EQ(apply_permissions_quietly(missing.c_str(), -1, 0600), -1);
  EXPECT_EQ(errno, ENOENT);
}

}  // namespace
