/*
 * Makes temporary directories, whole files and mounted file systems, and removes the directories
 * and mounts again in destructors. The file helpers make system calls directly and throw when one
 * fails, while the mount functions run the system's tools and report a failed one through ok and
 * reason. make_temp_directory supplies both the scratch trees and the mount points. The mount
 * functions fill in path and image before the steps that can fail, so that the destructor of
 * scratch_mount also clears away a half-made mount.
 */
#include "scratch.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "cli.h"

namespace {

std::string temp_base() {
  const char *t = getenv("TMPDIR");
  return t != nullptr && *t != '\0' ? t : "/tmp";
}

std::string make_temp_directory(const std::string &prefix) {
  std::string pattern = temp_base() + "/" + prefix + "XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("mkdtemp: " + std::string(strerror(errno)));
  }
  // mkdtemp creates the directory with mode 0700, and chmod is not subject to the umask.
  chmod(pattern.c_str(), 0755);
  return pattern;
}

void remove_tree(const std::string &path) {
  if (path.empty()) {
    return;
  }
  // Restore search and write permission first, so tests may lock parts away.
  run_command({"/bin/chmod", "-R", "u+rwx", path});
  // A file system that is still mounted somewhere below is left alone, not emptied.
  run_command({"/bin/rm", "-rf", "--one-file-system", path});
}

}  // namespace

temp_dir::temp_dir(const char *prefix) : path(make_temp_directory(prefix)) {}

temp_dir::~temp_dir() {
  remove_tree(path);
}

std::string temp_dir::operator/(const std::string &name) const {
  return path + "/" + name;
}

bool running_as_root() {
  return geteuid() == 0;
}

void write_file(const std::string &path, const std::string &contents, mode_t mode) {
  // A fresh file is made instead of writing into the old one: a symbolic link is replaced, not
  // followed, and other hard links keep their contents. The result is not needed, as the path may
  // well not exist.
  unlink(path.c_str());
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) {
    throw std::runtime_error("open " + path + ": " + strerror(errno));
  }
  size_t done = 0;
  while (done < contents.size()) {
    // write may take fewer bytes than it was offered, so the loop goes on from done.
    ssize_t n = write(fd, contents.data() + done, contents.size() - done);
    if (n <= 0) {
      close(fd);
      throw std::runtime_error("write " + path);
    }
    done += n;
  }
  // The umask cuts the mode given to open: under 022, 0666 would come out as 0644. fchmod sets it
  // exactly.
  fchmod(fd, mode);
  close(fd);
}

std::string read_file(const std::string &path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    throw std::runtime_error("open " + path + ": " + strerror(errno));
  }
  std::string text;
  char buffer[65536];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) {
    text.append(buffer, n);
  }
  close(fd);
  // n still holds the result of the last read: 0 at the end of the file, negative after an error.
  // The descriptor is closed in both cases.
  if (n < 0) {
    throw std::runtime_error("read " + path);
  }
  return text;
}

struct stat stat_path(const std::string &path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) {
    throw std::runtime_error("lstat " + path + ": " + strerror(errno));
  }
  return st;
}

bool path_exists(const std::string &path) {
  struct stat st;
  // A dangling symbolic link exists here, as lstat does not follow it; a path that cannot be
  // reached counts as missing.
  return lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> names_in(const std::string &dir) {
  std::vector<std::string> found;
  if (DIR *d = opendir(dir.c_str())) {
    while (const dirent *e = readdir(d)) {
      std::string name = e->d_name;
      if (name != "." && name != "..") {
        found.push_back(name);
      }
    }
    closedir(d);
  }
  std::sort(found.begin(), found.end());
  return found;
}

scratch_mount::~scratch_mount() {
  // Unmounting comes first, because rmdir fails on a mount point. The lazy form detaches the file
  // system even while something still uses it.
  if (ok) {
    run_command({"umount", "-l", path});
  }
  if (!path.empty()) {
    rmdir(path.c_str());
  }
  if (!image.empty()) {
    unlink(image.c_str());
  }
}

void mount_image(scratch_mount &mount, const std::string &fstype, int size_mib,
                 const std::string &options) {
  if (!running_as_root()) {
    mount.reason = "needs root";
    return;
  }
  std::string output;
  mount.path = make_temp_directory("melvane-mnt-");
  mount.image = mount.path + ".img";
  int fd = open(mount.image.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // The image is sparse: 64 MiB set a length of 67108864 bytes without writing them. The cast
  // comes before the shift, so that sizes from 2048 MiB on do not overflow an int.
  if (fd < 0 || ftruncate(fd, static_cast<off_t>(size_mib) << 20) != 0) {
    mount.reason = "cannot create image";
    if (fd >= 0) {
      close(fd);
    }
    return;
  }
  close(fd);
  std::vector<std::string> mkfs = {"mkfs." + fstype};
  // The tools spell the option to force differently, -f here and -F for ext4; vfat gets neither
  // that nor the quiet option.
  if (fstype == "btrfs" || fstype == "xfs") {
    mkfs.push_back("-f");
  }
  if (fstype == "ext4") {
    mkfs.push_back("-F");
  }
  if (fstype != "vfat") {
    mkfs.push_back("-q");
  }
  mkfs.push_back(mount.image);
  if (run_command(mkfs, &output) != 0) {
    mount.reason = "mkfs." + fstype + " failed: " + output;
    return;
  }
  std::vector<std::string> cmd = {"mount", "-o", "loop" + (options.empty() ? "" : "," + options),
                                  mount.image, mount.path};
  if (run_command(cmd, &output) != 0) {
    mount.reason = "mount " + fstype + " failed: " + output;
    return;
  }
  // This has to follow the mount: it changes the root of the new file system, which hides the
  // directory below it.
  chmod(mount.path.c_str(), 0755);
  mount.ok = true;
}

void mount_tmpfs(scratch_mount &mount, int size_kib, const std::string &options) {
  if (!running_as_root()) {
    mount.reason = "needs root";
    return;
  }
  std::string output;
  mount.path = make_temp_directory("melvane-mnt-");
  // A size of 64 gives "size=64k,mode=0755"; without a mode the root of a tmpfs would be writable
  // by everyone.
  std::string opts = "size=" + std::to_string(size_kib) + "k,mode=0755";
  if (!options.empty()) {
    opts += "," + options;
  }
  if (run_command({"mount", "-t", "tmpfs", "-o", opts, "tmpfs", mount.path}, &output) != 0) {
    mount.reason = "mount tmpfs failed: " + output;
    return;
  }
  mount.ok = true;
}

bool remount_read_only(scratch_mount &mount) {
  return run_command({"mount", "-o", "remount,ro", mount.path}) == 0;
}
