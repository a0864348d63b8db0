// Real file-system fixtures for tests: temporary trees, files, mounts and an
// unprivileged user.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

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
