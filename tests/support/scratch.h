// Scratch places on real file systems, shared by the tests and the
// benchmarks (no test framework here): temporary trees, whole files, and
// file systems mounted for one user and removed when it ends.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <vector>

// A fresh directory under $TMPDIR (or /tmp) whose name starts with prefix,
// removed with all its contents when the holder ends. Mode 0755, so an
// unprivileged user can search it.
struct temp_dir {
  std::string path;
  explicit temp_dir(const char *prefix = "melvane-test-");
  ~temp_dir();
  temp_dir(const temp_dir &) = delete;
  temp_dir &operator=(const temp_dir &) = delete;
  // path + "/" + name
  std::string operator/(const std::string &name) const;
};

bool running_as_root();

// Creates (or replaces) a regular file with these contents and mode.
void write_file(const std::string &path, const std::string &contents, mode_t mode = 0644);
// The whole contents of a file; throws when it cannot be read.
std::string read_file(const std::string &path);
// lstat of the path; throws when it fails.
struct stat stat_path(const std::string &path);
bool path_exists(const std::string &path);
// The names of the entries of the directory dir, without "." and "..",
// sorted; none when it cannot be read.
std::vector<std::string> names_in(const std::string &dir);

// A file system mounted for one user and unmounted (with its image removed)
// when the holder ends. Check ok; reason says why it could not be made.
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
