#include "fd_not_std.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "support/cli.h"
#include "support/fixtures.h"

namespace {

bool is_open(int fd) {
  return fcntl(fd, F_GETFD) >= 0;
}

bool close_on_exec(int fd) {
  return (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0;
}

// Each way of opening, run in a child with descriptors 0, 1 and 2 closed:
// the result must be 3 or above, the standard descriptors must stay closed,
// and a requested close-on-exec flag must survive the move.
TEST(fd_not_std_test, never_lands_on_standard_descriptors) {
  temp_dir dir;
  write_file(dir / "f", "x");
  struct row {
    const char *name;
    int (*open_it)(const std::string &dir);
    bool expect_cloexec;
  };
  static const row rows[] = {
      {"open_not_std",
       [](const std::string &d) { return open_not_std((d + "/f").c_str(), O_RDONLY); }, false},
      {"open_not_std cloexec",
       [](const std::string &d) { return open_not_std((d + "/f").c_str(), O_RDONLY | O_CLOEXEC); },
       true},
      {"openat_not_std",
       [](const std::string &d) {
         int dfd = open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
         int fd = openat_not_std(dfd, "f", O_RDONLY | O_CLOEXEC);
         close(dfd);
         return fd;
       },
       true},
      {"open_dir_stream_at",
       [](const std::string &d) {
         int fd = -1;
         DIR *stream = open_dir_stream_at(AT_FDCWD, d.c_str(), 0, &fd);
         return stream && dirfd(stream) == fd ? fd : -2;
       },
       true},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    // The child reports through its exit status: stdout and stderr are closed.
    run_result result = run_in_child([&] {
      close(0);
      close(1);
      close(2);
      int fd = r.open_it(dir.path);
      if (fd < 3) {
        _exit(10);
      }
      if (is_open(0) || is_open(1) || is_open(2)) {
        _exit(11);
      }
      if (close_on_exec(fd) != r.expect_cloexec) {
        _exit(12);
      }
      _exit(0);
    });
    EXPECT_EQ(result.status, 0);
  }
}

TEST(fd_not_std_test, failures_keep_the_system_error) {
  temp_dir dir;
  write_file(dir / "file", "x");
  errno = 0;
  EXPECT_EQ(open_not_std((dir / "missing").c_str(), O_RDONLY), -1);
  EXPECT_EQ(errno, ENOENT);
  errno = 0;
  EXPECT_EQ(openat_not_std(AT_FDCWD, (dir / "file/x").c_str(), O_RDONLY), -1);
  EXPECT_EQ(errno, ENOTDIR);
  int fd = 12345;
  errno = 0;
  EXPECT_EQ(open_dir_stream_at(AT_FDCWD, (dir / "file").c_str(), 0, &fd), nullptr);
  EXPECT_EQ(errno, ENOTDIR);
  EXPECT_EQ(fd, 12345);
}

// The mode is given to the system only when the open creates.
TEST(fd_not_std_test, creates_with_the_given_mode) {
  temp_dir dir;
  mode_t old_mask = umask(0);
  int fd = open_not_std((dir / "new").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0640);
  umask(old_mask);
  ASSERT_GE(fd, 3);
  close(fd);
  EXPECT_EQ(stat_path(dir / "new").st_mode & 07777, 0640u);
}

TEST(fd_not_std_test, move_above_std_leaves_other_descriptors_alone) {
  EXPECT_EQ(move_fd_above_std(-1), -1);
  int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 3);
  EXPECT_EQ(move_fd_above_std(fd), fd);
  EXPECT_TRUE(is_open(fd));
  close(fd);
}

}  // namespace
