/*
 * Checks set_times_at on real files in a temporary directory. The tests build a fresh file_in_dir,
 * change times through a descriptor or through a name relative to dir_fd, then read the result
 * back with stat and compare it by same_time. Index 0 of a time pair is the access time and index
 * 1 the modification time.
 */
#include "timestamps.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "support/fixtures.h"
#include "unique_fd.h"

namespace {

bool same_time(const timespec &a, const timespec &b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Times with nonzero nanosecond parts that differ from any "now".
constexpr timespec wanted[2] = {{1000000001, 123456789}, {1200000002, 987654321}};

// dir comes first because members are initialised in declaration order and both the file name and
// dir_fd are derived from it.
struct file_in_dir {
  temp_dir dir;
  std::string file = dir / "f";
  unique_fd dir_fd;
  file_in_dir() {
    write_file(file, "data");
    dir_fd.reset(open(dir.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }
};

TEST(set_times_at_test, sets_both_times_to_the_nanosecond) {
  struct case_row {
    const char *name;
    bool with_descriptor;
    bool with_name;
  };
  const case_row rows[] = {
      {"write-only descriptor", true, false},
      {"descriptor preferred over name", true, true},
      {"name relative to directory", false, true},
  };
  for (const case_row &row : rows) {
    SCOPED_TRACE(row.name);
    file_in_dir fixture;
    unique_fd fd;
    if (row.with_descriptor) {
      fd.reset(open(fixture.file.c_str(), O_WRONLY | O_CLOEXEC));
      ASSERT_TRUE(fd.valid());
    }
    // -1 stands for "no descriptor" and a null name for "no name", so the rows cover either one
    // alone and both together.
    ASSERT_EQ(set_times_at(fd.valid() ? fd.get() : -1, fixture.dir_fd.get(),
                           row.with_name ? "f" : nullptr, wanted, 0),
              0)
        << strerror(errno);
    struct stat st = stat_path(fixture.file);
    EXPECT_TRUE(same_time(st.st_atim, wanted[0]));
    EXPECT_TRUE(same_time(st.st_mtim, wanted[1]));
  }
}

TEST(set_times_at_test, passes_special_values_through) {
  file_in_dir fixture;
  // Gives the access time a known value first. The second call omits it, so it must still be
  // 1000000001 s afterwards while the modification time moves to 1300000003 s.
  const timespec first[2] = {wanted[0], wanted[1]};
  ASSERT_EQ(set_times_at(-1, fixture.dir_fd.get(), "f", first, 0), 0);
  const timespec only_modification[2] = {{0, UTIME_OMIT}, {1300000003, 5}};
  unique_fd fd(open(fixture.file.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(set_times_at(fd.get(), AT_FDCWD, nullptr, only_modification, 0), 0);
  struct stat st = stat_path(fixture.file);
  EXPECT_TRUE(same_time(st.st_atim, wanted[0]));
  EXPECT_TRUE(same_time(st.st_mtim, only_modification[1]));
}

TEST(set_times_at_test, flags_decide_whether_a_link_is_followed) {
  file_in_dir fixture;
  ASSERT_EQ(symlink("f", (fixture.dir / "link").c_str()), 0);
  // Taken before any change, to show that the no-follow call leaves the target alone.
  struct stat file_before = stat_path(fixture.file);

  ASSERT_EQ(set_times_at(-1, fixture.dir_fd.get(), "link", wanted, AT_SYMLINK_NOFOLLOW), 0);
  struct stat link = stat_path(fixture.dir / "link");
  struct stat file = stat_path(fixture.file);
  EXPECT_TRUE(same_time(link.st_mtim, wanted[1]));
  EXPECT_TRUE(same_time(file.st_mtim, file_before.st_mtim));

  // The same call without the flag goes through the link and reaches f.
  ASSERT_EQ(set_times_at(-1, fixture.dir_fd.get(), "link", wanted, 0), 0);
  EXPECT_TRUE(same_time(stat_path(fixture.file).st_mtim, wanted[1]));
}

TEST(set_times_at_test, failures) {
  file_in_dir fixture;
  struct stat before = stat_path(fixture.file);
  struct case_row {
    const char *name;
    int fd;
    const char *file_name;
    int expected_errno;
  };
  const case_row rows[] = {
      {"neither descriptor nor name", -1, nullptr, EBADF},
      // Only a missing descriptor call sends the change to the name.
      {"bad descriptor with a name", 1000, "f", EBADF},
      {"missing name", -1, "absent", ENOENT},
  };
  for (const case_row &row : rows) {
    SCOPED_TRACE(row.name);
    // Cleared so that an error left by the previous row cannot satisfy the check.
    errno = 0;
    EXPECT_EQ(set_times_at(row.fd, fixture.dir_fd.get(), row.file_name, wanted, 0), -1);
    EXPECT_EQ(errno, row.expected_errno);
  }
  // The row with a bad descriptor names the real file, so a fallback to the name would show up
  // here.
  EXPECT_TRUE(same_time(stat_path(fixture.file).st_mtim, before.st_mtim));
}

}  // namespace
