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

int open_directory(const std::string &path) {
  return open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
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

TEST(ApplyPermissions, SetsModeOnBtrfsWithoutAccessLists) {
  REQUIRE_ROOT();
  expect_mode_set_without_access_lists("btrfs", 128, "noacl", 0600, 0640);
}

TEST(ApplyPermissions, SetsModeOnVfat) {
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

TEST(ApplyPermissions, ReplacesEntriesInheritedFromDefaultList) {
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
TEST(ApplyNewFilePermissions, ReplacesExactlyWhatEachNewFileCarries) {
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

TEST(ApplyPermissions, ReportsFailureWithQuotedName) {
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

// ---------------------------------------------------------------------------
// change_owner_at and change_mode_at

struct owner_pair {
  uid_t uid;
  gid_t gid;
};

owner_pair owner_of(const std::string &path) {
  struct stat st = stat_path(path);
  return {st.st_uid, st.st_gid};
}

// A directory with a regular file "f" and a symbolic link "link" to it, both
// owned by root.
struct owned_tree {
  temp_dir dir;
  std::string file = dir / "f";
  std::string link = dir / "link";
  owned_tree() {
    write_file(file, "data");
    if (lchown(file.c_str(), 0, 0) != 0 || symlink("f", link.c_str()) != 0 ||
        lchown(link.c_str(), 0, 0) != 0) {
      ADD_FAILURE() << "cannot build the tree";
    }
  }
};

TEST(ChangeOwnerAt, ChangesOwnerOnEveryRoute) {
  REQUIRE_ROOT();
  const unprivileged_user nobody = unprivileged();
  struct case_row {
    const char *name;
    bool relative_to_directory;  // else an absolute name with AT_FDCWD
    const char *target;
    int flags;
    bool link_changes;  // else the file changes
  };
  const case_row rows[] = {
      {"file through descriptor alias", true, "f", AT_SYMLINK_NOFOLLOW, false},
      {"link itself through descriptor alias", true, "link", AT_SYMLINK_NOFOLLOW, true},
      {"link followed through descriptor alias", true, "link", 0, false},
      {"absolute file", false, "f", AT_SYMLINK_NOFOLLOW, false},
      {"absolute link itself", false, "link", AT_SYMLINK_NOFOLLOW, true},
      {"absolute link followed", false, "link", 0, false},
  };
  for (const case_row &row : rows) {
    SCOPED_TRACE(row.name);
    owned_tree tree;
    unique_fd dir(open_directory(tree.dir.path));
    ASSERT_TRUE(dir.valid());
    std::string absolute = tree.dir / row.target;
    int result =
        row.relative_to_directory
            ? change_owner_at(dir.get(), row.target, nobody.uid, nobody.gid, row.flags)
            : change_owner_at(AT_FDCWD, absolute.c_str(), nobody.uid, nobody.gid, row.flags);
    ASSERT_EQ(result, 0) << strerror(errno);
    owner_pair changed = owner_of(row.link_changes ? tree.link : tree.file);
    owner_pair unchanged = owner_of(row.link_changes ? tree.file : tree.link);
    EXPECT_EQ(changed.uid, nobody.uid);
    EXPECT_EQ(changed.gid, nobody.gid);
    EXPECT_EQ(unchanged.uid, 0u);
    EXPECT_EQ(unchanged.gid, 0u);
  }
}

TEST(ChangeOwnerAt, AllOnesLeavesThatIdUnchanged) {
  REQUIRE_ROOT();
  const unprivileged_user nobody = unprivileged();
  owned_tree tree;
  unique_fd dir(open_directory(tree.dir.path));
  ASSERT_EQ(
      change_owner_at(dir.get(), "f", static_cast<uid_t>(-1), nobody.gid, AT_SYMLINK_NOFOLLOW), 0);
  EXPECT_EQ(owner_of(tree.file).uid, 0u);
  EXPECT_EQ(owner_of(tree.file).gid, nobody.gid);
}

TEST(ChangeOwnerAt, Failures) {
  REQUIRE_ROOT();
  const unprivileged_user nobody = unprivileged();
  owned_tree tree;
  unique_fd dir(open_directory(tree.dir.path));
  // A descriptor number that is closed: the working-directory route would
  // obtain this very number for itself.
  int closed = open_directory(tree.dir.path);
  close(closed);
  struct case_row {
    const char *name;
    int dir_fd;
    const char *target;
    int flags;
    int expected_errno;
  };
  const case_row rows[] = {
      {"unknown flag", dir.get(), "f", AT_SYMLINK_NOFOLLOW | AT_EMPTY_PATH, EINVAL},
      {"empty name", dir.get(), "", AT_SYMLINK_NOFOLLOW, ENOENT},
      {"empty name without directory", AT_FDCWD, "", AT_SYMLINK_NOFOLLOW, ENOENT},
      {"missing file", dir.get(), "absent", AT_SYMLINK_NOFOLLOW, ENOENT},
      {"closed directory descriptor", closed, "f", AT_SYMLINK_NOFOLLOW, EBADF},
  };
  for (const case_row &row : rows) {
    SCOPED_TRACE(row.name);
    errno = 0;
    EXPECT_EQ(change_owner_at(row.dir_fd, row.target, nobody.uid, nobody.gid, row.flags), -1);
    EXPECT_EQ(errno, row.expected_errno);
    EXPECT_EQ(owner_of(tree.file).uid, 0u);
  }
}

// Runs body in a child whose mount namespace has an empty /proc, so the
// descriptor aliases do not exist. The child reports a failure by its exit
// status and a line on standard error.
run_result run_without_proc(const std::function<void()> &body) {
  return run_in_child([&] {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) ||
        mount("none", "/proc", "tmpfs", 0, "size=16k") != 0) {
      fprintf(stderr, "cannot hide /proc: %s\n", strerror(errno));
      _exit(77);
    }
    body();
  });
}

TEST(ChangeOwnerAt, FallsBackToWorkingDirectoryWithoutProc) {
  REQUIRE_ROOT();
  const unprivileged_user nobody = unprivileged();
  owned_tree tree;
  char start[4096];
  ASSERT_NE(getcwd(start, sizeof start), nullptr);

  run_result result = run_without_proc([&] {
    unique_fd dir(open_directory(tree.dir.path));
    char buffer[proc_fd_name_buffer_size];
    // The alias directory is unusable here (or, when already decided in the
    // parent, leads nowhere): the file is reached through the working
    // directory.
    char *alias = proc_fd_name(buffer, dir.get(), "f");
    struct stat st;
    if (alias != nullptr && stat(alias, &st) == 0) {
      fprintf(stderr, "alias still works\n");
      _exit(2);
    }
    if (change_owner_at(dir.get(), "link", nobody.uid, nobody.gid, AT_SYMLINK_NOFOLLOW) != 0) {
      fprintf(stderr, "link: %s\n", strerror(errno));
      _exit(3);
    }
    if (change_owner_at(dir.get(), "f", static_cast<uid_t>(-1), nobody.gid, AT_SYMLINK_NOFOLLOW) !=
        0) {
      fprintf(stderr, "file: %s\n", strerror(errno));
      _exit(4);
    }
    errno = 0;
    if (change_owner_at(dir.get(), "absent", nobody.uid, nobody.gid, AT_SYMLINK_NOFOLLOW) != -1 ||
        errno != ENOENT) {
      fprintf(stderr, "absent: %s\n", strerror(errno));
      _exit(5);
    }
    char now[4096];
    if (getcwd(now, sizeof now) == nullptr || strcmp(now, start) != 0) {
      fprintf(stderr, "working directory moved\n");
      _exit(6);
    }
  });
  if (result.status == 77) {
    GTEST_SKIP() << result.err;
  }
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(owner_of(tree.link).uid, nobody.uid);
  EXPECT_EQ(owner_of(tree.link).gid, nobody.gid);
  EXPECT_EQ(owner_of(tree.file).uid, 0u);
  EXPECT_EQ(owner_of(tree.file).gid, nobody.gid);
}

TEST(ChangeModeAt, FollowsSymbolicLinks) {
  temp_dir dir;
  write_file(dir / "f", "data", 0644);
  ASSERT_EQ(symlink("f", (dir / "link").c_str()), 0);
  unique_fd fd(open_directory(dir.path));
  ASSERT_EQ(change_mode_at(fd.get(), "link", 0600), 0);
  EXPECT_EQ(stat_path(dir / "f").st_mode & 07777, 0600u);
  errno = 0;
  EXPECT_EQ(change_mode_at(fd.get(), "absent", 0600), -1);
  EXPECT_EQ(errno, ENOENT);
}

// ---------------------------------------------------------------------------
// proc_fd_name

TEST(ProcFdName, BuildsAliasInBufferOrAllocated) {
  struct stat st;
  if (stat("/proc/self/fd", &st) != 0) {
    GTEST_SKIP() << "no /proc";
  }
  char buffer[proc_fd_name_buffer_size];

  char *empty = proc_fd_name(buffer, 7, "");
  EXPECT_EQ(empty, buffer);
  EXPECT_STREQ(empty, "");

  char *short_alias = proc_fd_name(buffer, 7, "a/b");
  EXPECT_EQ(short_alias, buffer);
  EXPECT_STREQ(short_alias, "/proc/self/fd/7/a/b");

  // The longest name that still fits the buffer with the largest descriptor.
  std::string fitting(proc_fd_name_buffer_size - 27, 'x');
  char *fitted = proc_fd_name(buffer, 2147483647, fitting.c_str());
  EXPECT_EQ(fitted, buffer);
  EXPECT_EQ(std::string(fitted), "/proc/self/fd/2147483647/" + fitting);

  std::string long_name(5000, 'y');
  char *allocated = proc_fd_name(buffer, 12, long_name.c_str());
  ASSERT_NE(allocated, nullptr);
  EXPECT_NE(allocated, buffer);
  EXPECT_EQ(std::string(allocated), "/proc/self/fd/12/" + long_name);
  free(allocated);
}

}  // namespace
