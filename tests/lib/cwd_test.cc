/*
 * Checks entering, naming and returning to working directories whose absolute names exceed the
 * 4096-byte path limit. The tests build a deep tree one level at a time, keep the status of its
 * deepest directory, and later compare that with the status of "." to prove where the process
 * stands. Descriptor counts taken before and after the calls show that success and failure paths
 * alike leave nothing open. Cases that depend on permissions or on a missing /proc need root and
 * run in a child process, so that changed credentials and mounts stay out of the test process.
 */
#include "cwd.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "chdir-long.h"
#include "support/cli.h"
#include "support/fixtures.h"

namespace {

// A chain of count directories named component below base, made step by
// step so that no name given to the system is long. Returns the whole
// absolute name of the deepest one and stores its status in *leaf.
std::string make_deep_tree(const std::string &base, const std::string &component, int count,
                           struct stat *leaf) {
  // Creation starts from a descriptor because the full name soon becomes too long for mkdir or
  // open. This function returns a value, so the fatal ASSERT macros cannot be used in it and a
  // failed setup step aborts.
  int fd = open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    abort();
  }
  std::string name = base;
  for (int i = 0; i < count; i++) {
    if (mkdirat(fd, component.c_str(), 0755) != 0) {
      abort();
    }
    int next = openat(fd, component.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (next < 0) {
      abort();
    }
    // The parent can be closed once the child is open, so at most two descriptors are held at a
    // time, whatever the depth.
    close(fd);
    fd = next;
    name += "/" + component;
  }
  if (fstat(fd, leaf) != 0) {
    abort();
  }
  close(fd);
  return name;
}

// An inode number is unique only within one file system, so the device must match too.
bool same_dir(const struct stat &a, const struct stat &b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Works at any depth because "." is a short name, and needs search permission only, so it also
// holds in a directory that cannot be read.
bool in_dir(const struct stat &expected) {
  struct stat here;
  return stat(".", &here) == 0 && same_dir(here, expected);
}

// The number of open descriptors, to show that nothing is left open.
int open_descriptors() {
  // F_GETFD fails on a closed number, so each comparison adds 1 for an open descriptor and 0
  // otherwise. Numbers from 1024 up are not looked at.
  int count = 0;
  for (int fd = 0; fd < 1024; fd++) {
    count += fcntl(fd, F_GETFD) >= 0;
  }
  return count;
}

// 50 components of 99 bytes: about 5000 bytes in all.
const std::string long_component(99, 'c');
constexpr int long_depth = 50;

TEST(chdir_long_test, enters_names_longer_than_the_path_limit) {
  temp_dir dir;
  struct stat leaf;
  std::string full = make_deep_tree(dir.path, long_component, long_depth, &leaf);
  // Below the limit a plain chdir would do, and the rows would prove nothing about long names.
  ASSERT_GT(full.size(), 4096u);
  // Drops the base and the slash after it. What remains is 50 names of 99 bytes with 49 slashes
  // between them, 4999 bytes, so the relative form is over the limit as well.
  std::string relative = full.substr(dir.path.size() + 1);
  struct row {
    const char *name;
    std::string start;  // working directory first
    std::string target;
  };
  const row rows[] = {
      {"absolute", "/", full},
      {"relative", dir.path, relative},
      {"relative with doubled slashes", dir.path,
       long_component + "//" + relative.substr(long_component.size() + 1) + "/"},
      // "//x" keeps the two slashes and the first component together.
      {"two leading slashes", "/", "/" + full},
      {"three leading slashes", "/", "//" + full},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    cwd_guard guard;
    ASSERT_EQ(chdir(r.start.c_str()), 0);
    // Counted after the guard exists, so a descriptor held by the guard would be in both counts.
    int open_before = open_descriptors();
    errno = 0;
    EXPECT_EQ(chdir_long(r.target.c_str()), 0) << strerror(errno);
    EXPECT_TRUE(in_dir(leaf));
    EXPECT_EQ(open_descriptors(), open_before);
  }
}

TEST(chdir_long_test, failures_keep_the_first_error) {
  temp_dir dir;
  struct stat leaf;
  std::string full = make_deep_tree(dir.path, long_component, long_depth, &leaf);
  struct row {
    const char *name;
    std::string target;
    int error_number;
  };
  // A name can be split only at slashes, so 4200 bytes without one cannot be shortened into usable
  // pieces. The 300-byte component sits in a short path but exceeds the 255-byte limit for a
  // single name. The third row fails only after 50 levels that do exist.
  const row rows[] = {
      {"one component longer than the limit", dir.path + "/" + std::string(4200, 'x'),
       ENAMETOOLONG},
      {"short name with a component over the name limit", dir.path + "/" + std::string(300, 'x'),
       ENAMETOOLONG},
      {"missing directory deep down", full + "/missing/" + long_component, ENOENT},
      {"two slashes without a further slash", "//" + std::string(4200, 'x'), ENAMETOOLONG},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    cwd_guard guard;
    struct stat before;
    ASSERT_EQ(stat(".", &before), 0);
    int open_before = open_descriptors();
    errno = 0;
    EXPECT_EQ(chdir_long(r.target.c_str()), -1);
    EXPECT_EQ(errno, r.error_number) << strerror(errno);
    // A failure deep in the name must not leave the process part of the way down.
    EXPECT_TRUE(in_dir(before));
    EXPECT_EQ(open_descriptors(), open_before);
  }
}

TEST(current_dir_name_test, names_directories_beyond_the_path_limit) {
  temp_dir dir;
  struct stat leaf;
  std::string full = make_deep_tree(dir.path, long_component, long_depth, &leaf);
  cwd_guard guard;
  ASSERT_EQ(chdir_long(full.c_str()), 0);
  int open_before = open_descriptors();

  // A null buffer with size 0 asks for an allocation as large as the name needs, which the caller
  // frees.
  char *name = current_dir_name(nullptr, 0);
  ASSERT_NE(name, nullptr) << strerror(errno);
  EXPECT_EQ(name, full);
  free(name);

  name = dir_name_from_parents(nullptr, 0);
  ASSERT_NE(name, nullptr) << strerror(errno);
  EXPECT_EQ(name, full);
  free(name);

  // The caller's buffer: exactly large enough, and one byte short.
  std::string buffer(full.size() + 1, '\0');
  EXPECT_EQ(dir_name_from_parents(buffer.data(), buffer.size()), buffer.data());
  EXPECT_STREQ(buffer.c_str(), full.c_str());
  errno = 0;
  // The size has to include the terminating null byte, so a size equal to the length of the name
  // is one too small.
  EXPECT_EQ(dir_name_from_parents(buffer.data(), full.size()), nullptr);
  EXPECT_EQ(errno, ERANGE);
  errno = 0;
  EXPECT_EQ(current_dir_name(buffer.data(), full.size()), nullptr);
  EXPECT_EQ(errno, ERANGE);
  // An allocated buffer of a given size does not grow.
  errno = 0;
  EXPECT_EQ(current_dir_name(nullptr, 100), nullptr);
  EXPECT_EQ(errno, ERANGE);
  errno = 0;
  // Size 0 is accepted only together with a null buffer; with a real buffer it is an invalid
  // argument, not a range error.
  EXPECT_EQ(current_dir_name(buffer.data(), 0), nullptr);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(open_descriptors(), open_before);
}

// Without /proc every level is found among its parent's entries, across a
// mount point on the way up.
TEST(current_dir_name_test, walks_up_without_proc_and_across_mount_points) {
  REQUIRE_ROOT();
  temp_dir dir;
  scratch_mount mount;
  mount_tmpfs(mount, 16 * 1024);
  REQUIRE_MOUNT(mount);
  struct stat leaf;
  std::string full = make_deep_tree(mount.path, long_component, long_depth, &leaf);
  // Overwrites the status stored by the previous call, which is harmless because this test
  // compares names only.
  std::string shallow = make_deep_tree(dir.path, "s", 3, &leaf);
  run_result result = run_in_child([&] {
    CHILD_CHECK(unshare(CLONE_NEWNS) == 0);
    // Has to come before the mount on /proc: while the mounts are still shared, that mount could
    // spread to the parent's namespace and hide /proc there.
    CHILD_CHECK(::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0);
    // An empty tmpfs covers /proc, and the readlink below confirms that its links are really out
    // of reach.
    CHILD_CHECK(::mount("none", "/proc", "tmpfs", 0, nullptr) == 0);
    char link[PATH_MAX];
    CHILD_CHECK(readlink("/proc/self/fd/0", link, sizeof link) < 0);
    // The long name leaves the tmpfs through its mount point, where the parent's directory entry
    // can carry the inode number of the covered directory instead of the mounted root. The shallow
    // one repeats the name "s" at three levels.
    for (const std::string *expected : {&full, &shallow}) {
      CHILD_CHECK(chdir_long(expected->c_str()) == 0);
      char *name = dir_name_from_parents(nullptr, 0);
      CHILD_CHECK(name != nullptr);
      printf("%s\n", name);
      free(name);
    }
    // The root is its own parent, so the climb ends at once and the result must be "/", not an
    // empty string.
    CHILD_CHECK(chdir("/") == 0);
    char *name = dir_name_from_parents(nullptr, 0);
    CHILD_CHECK(name != nullptr);
    printf("%s\n", name);
    free(name);
  });
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, full + "\n" + shallow + "\n/\n");
}

TEST(current_dir_name_test, unreadable_parent_fails_with_its_error) {
  REQUIRE_ROOT();
  temp_dir dir;
  // Mode 0711 lets other users pass through p but not list it. Entering p/c therefore works, while
  // finding the name of c among the entries of p fails with EACCES.
  ASSERT_EQ(mkdir((dir / "p").c_str(), 0711), 0);
  ASSERT_EQ(mkdir((dir / "p/c").c_str(), 0755), 0);
  run_result result = run_as_unprivileged([&] {
    CHILD_CHECK(chdir((dir / "p/c").c_str()) == 0);
    int open_before = open_descriptors();
    errno = 0;
    CHILD_CHECK(dir_name_from_parents(nullptr, 0) == nullptr);
    CHILD_CHECK(errno == EACCES);
    CHILD_CHECK(open_descriptors() == open_before);
  });
  EXPECT_EQ(result.status, 0) << result.err;
}

TEST(remember_cwd_test, returns_through_a_descriptor) {
  temp_dir dir;
  cwd_guard guard;
  ASSERT_EQ(chdir(dir.path.c_str()), 0);
  struct stat start = stat_path(dir.path);
  int open_before = open_descriptors();
  saved_cwd cwd;
  ASSERT_EQ(remember_cwd(&cwd), 0);
  // Numbers 0 to 2 belong to the standard streams and must not be taken by the saved directory.
  EXPECT_GE(cwd.desc.get(), 3);
  EXPECT_TRUE(fcntl(cwd.desc.get(), F_GETFD) & FD_CLOEXEC);
  // The name stays null when a descriptor could be had; it is filled only in the fallback.
  EXPECT_EQ(cwd.name.get(), nullptr);
  ASSERT_EQ(chdir("/"), 0);
  EXPECT_EQ(return_to_cwd(&cwd), 0);
  EXPECT_TRUE(in_dir(start));
  forget_cwd(&cwd);
  EXPECT_FALSE(cwd.desc.valid());
  EXPECT_EQ(open_descriptors(), open_before);

  // A record that ends without being forgotten closes its descriptor too.
  {
    saved_cwd unforgotten;
    ASSERT_EQ(remember_cwd(&unforgotten), 0);
    EXPECT_EQ(open_descriptors(), open_before + 1);
  }
  EXPECT_EQ(open_descriptors(), open_before);
}

// A directory that may be searched but not read cannot be opened: its name
// is remembered instead, and the way back is by name, even beyond the path
// limit.
TEST(remember_cwd_test, falls_back_to_the_name_of_an_unreadable_directory) {
  REQUIRE_ROOT();
  temp_dir dir;
  struct stat leaf;
  std::string full = make_deep_tree(dir.path, long_component, long_depth, &leaf);
  {
    cwd_guard guard;
    ASSERT_EQ(chdir_long(full.c_str()), 0);
    // The mode is changed through "." because the full name is too long for chmod. Device and
    // inode stay the same, so the status in leaf remains valid for the comparison in the child.
    ASSERT_EQ(chmod(".", 0711), 0);
  }
  run_result result = run_as_unprivileged([&] {
    CHILD_CHECK(chdir_long(full.c_str()) == 0);
    // Confirms the condition that forces the fallback. Root would pass the permission check, hence
    // the unprivileged child.
    CHILD_CHECK(open(".", O_RDONLY) < 0 && errno == EACCES);
    saved_cwd cwd;
    CHILD_CHECK(remember_cwd(&cwd) == 0);
    CHILD_CHECK(!cwd.desc.valid());
    CHILD_CHECK(cwd.name != nullptr && cwd.name.get() == full);
    CHILD_CHECK(chdir("/") == 0);
    CHILD_CHECK(return_to_cwd(&cwd) == 0);
    CHILD_CHECK(in_dir(leaf));
    forget_cwd(&cwd);
    CHILD_CHECK(cwd.name == nullptr);
  });
  EXPECT_EQ(result.status, 0) << result.err;
}

}  // namespace
