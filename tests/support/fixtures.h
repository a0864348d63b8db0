// Real file-system fixtures for tests: temporary trees, files, mounts and an
// unprivileged user.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <string>

// A fresh directory under $TMPDIR (or /tmp), removed with all its contents
// when the fixture ends. Mode 0755, so an unprivileged user can search it.
struct temp_dir {
  std::string path;
  temp_dir();
  ~temp_dir();
  temp_dir(const temp_dir &) = delete;
  temp_dir &operator=(const temp_dir &) = delete;
  // path + "/" + name
  std::string operator/(const std::string &name) const;
};

bool running_as_root();

// The unprivileged account used when tests run as root ("nobody").
struct unprivileged_user {
  uid_t uid;
  gid_t gid;
};
unprivileged_user unprivileged();

// Creates (or replaces) a regular file with these contents and mode.
void write_file(const std::string &path, const std::string &contents, mode_t mode = 0644);
// The whole contents of a file; throws when it cannot be read.
std::string read_file(const std::string &path);
// lstat of the path; throws when it fails.
struct stat stat_path(const std::string &path);
bool path_exists(const std::string &path);

// A file system mounted for one test and unmounted (with its image removed)
// when the fixture ends. Check ok; reason says why it could not be made.
struct scratch_mount {
  bool ok = false;
  std::string reason;
  std::string path;   // the mount point
  std::string image;  // the backing image, empty for tmpfs
  scratch_mount() = default;
  ~scratch_mount();
  scratch_mount(const scratch_mount &) = delete;
  scratch_mount &operator=(const scratch_mount &) = delete;
};

// A loop-mounted image of type fstype ("btrfs", "xfs", "ext4", "vfat") of the
// given size, mounted with options (may be empty). Needs root.
void mount_image(scratch_mount &mount, const std::string &fstype, int size_mib,
                 const std::string &options = "");
// A tmpfs of the given size in KiB, mounted with extra options. Needs root.
void mount_tmpfs(scratch_mount &mount, int size_kib, const std::string &options = "");
// Remounts the mount read-only.
bool remount_read_only(scratch_mount &mount);

// A locale compiled with localedef from the system's locale sources (source,
// charmap) into <build>/test-locales/name, shared by later runs. Returns the
// directory to use as LOCPATH, or "" when the sources or localedef are missing.
std::string compiled_locale(const std::string &name, const std::string &source,
                            const std::string &charmap);

// A German message catalogue for the text domain, compiled with msgfmt from
// these entries (po syntax, e.g. "msgid \"a\"\nmsgstr \"b\"\n") into
// <build>/test-locales/name/de/LC_MESSAGES. Returns the directory to bind the
// domain to, or "" when msgfmt failed.
std::string compiled_catalogue(const std::string &name, const std::string &domain,
                               const std::string &entries);

// GTEST_SKIP unless root, and unless the mount worked.
#define REQUIRE_ROOT()              \
  do {                              \
    if (!running_as_root())         \
      GTEST_SKIP() << "needs root"; \
  } while (0)
#define REQUIRE_MOUNT(m)                                        \
  do {                                                          \
    if (!(m).ok)                                                \
      GTEST_SKIP() << "no scratch file system: " << (m).reason; \
  } while (0)

// A check inside a forked child (run_in_child): a failure is printed with
// the system's error text and ends the child with status 1.
#define CHILD_CHECK(cond)                                                                 \
  do {                                                                                    \
    if (!(cond)) {                                                                        \
      dprintf(2, "%s:%d: failed: %s (%s)\n", __FILE__, __LINE__, #cond, strerror(errno)); \
      _exit(1);                                                                           \
    }                                                                                     \
  } while (0)

// Puts the test process back into the directory it started the test in.
struct cwd_guard {
  int fd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  cwd_guard() = default;
  cwd_guard(const cwd_guard &) = delete;
  cwd_guard &operator=(const cwd_guard &) = delete;
  ~cwd_guard() {
    if (fchdir(fd) != 0)
      abort();
    close(fd);
  }
};
