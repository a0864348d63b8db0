// One install run that copies many small files into a directory, against a
// floor: a loop in this process that makes just the system calls such a copy
// needs (open the source, fstat, create the destination exclusively, move the
// data with copy_file_range or read/write, fchmod to the final mode, close
// both). Both write into a fresh empty directory on the same file system, the
// rounds interleaved so that drift of the machine affects both alike; the
// medians are compared. Then the same at 500, 1000, 2000 and 4000 files, to
// show that the cost per file stays flat.
//
// The reference that the target is set against replays, in this process,
// every system call that one install run makes per file (the copy engine's
// checks of source and destination, the clone attempt, the access list, the
// look-up for the set of created files, the final mode by name): install
// against it shows what the program costs beyond the calls themselves. The
// minimal copy loop shows what those required extra calls cost.
//
//   bench_install_files [ROUNDS]     (default 9)
#include "bench_support.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

// Makes count source files of 100 to 2000 bytes in src/ (relative to the
// working directory) and returns their names.
std::vector<std::string> make_sources(int count) {
  std::vector<std::string> names;
  std::string data(2000, 'x');
  for (int i = 0; i < count; i++) {
    char name[32];
    snprintf(name, sizeof name, "src/f%05d", i);
    int fd = open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
      bench_fail(name);
    }
    size_t size = 100 + static_cast<size_t>(i * 37) % 1900;
    if (write(fd, data.data(), size) != static_cast<ssize_t>(size)) {
      bench_fail("write");
    }
    close(fd);
    names.push_back(name);
  }
  return names;
}

// Removes every entry of the directory and the directory itself.
void remove_directory(const std::string &path) {
  DIR *d = opendir(path.c_str());
  if (d == nullptr) {
    return;
  }
  while (dirent *e = readdir(d)) {
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) {
      unlinkat(dirfd(d), e->d_name, 0);
    }
  }
  closedir(d);
  rmdir(path.c_str());
}

// The minimal access list of mode 0600 as the kernel stores it.
constexpr unsigned char acl_0600[28] = {2,   0,   0, 0, 1,   0,   6,   0,   255, 255,
                                        255, 255, 4, 0, 0,   0,   255, 255, 255, 255,
                                        32,  0,   0, 0, 255, 255, 255, 255};

// The floor: the system calls of installing each source into dst. With
// replay, every call that install makes per file instead.
double run_floor(const std::vector<std::string> &sources, const std::string &dst, bool replay) {
  double start = now_seconds();
  if (mkdir(dst.c_str(), 0755) != 0) {
    bench_fail("mkdir");
  }
  int dir = open(dst.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) {
    bench_fail("open destination directory");
  }
  static char buffer[65536];
  for (const std::string &source : sources) {
    const char *name = source.c_str() + 4;
    struct stat st, dst_st;
    if (replay) {
      stat(source.c_str(), &st);
      fstatat(dir, name, &dst_st, AT_SYMLINK_NOFOLLOW);
      fstatat(dir, name, &dst_st, AT_SYMLINK_NOFOLLOW);
    }
    int in = open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0 || fstat(in, &st) != 0) {
      bench_fail("source");
    }
    int out = openat(dir, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (out < 0) {
      bench_fail("create");
    }
    if (replay) {
      ioctl(out, FICLONE, in);
      fstat(out, &dst_st);
      posix_fadvise(in, 0, 0, POSIX_FADV_SEQUENTIAL);
    }
    off_t left = replay ? st.st_size + 1 : st.st_size;
    while (left > 0) {
      ssize_t n = copy_file_range(in, nullptr, out, nullptr, static_cast<size_t>(left), 0);
      if (n < 0) {
        n = read(in, buffer, sizeof buffer);
        if (n <= 0 || write(out, buffer, static_cast<size_t>(n)) != n) {
          bench_fail("copy");
        }
      }
      if (n == 0) {
        break;
      }
      left -= n;
    }
    if (replay) {
      fsetxattr(out, "system.posix_acl_access", acl_0600, sizeof acl_0600, 0);
    } else if (fchmod(out, 0755) != 0) {
      bench_fail("fchmod");
    }
    close(out);
    close(in);
    if (replay && (fstatat(dir, name, &dst_st, AT_SYMLINK_NOFOLLOW) != 0 ||
                   fchmodat(dir, name, 0755, 0) != 0)) {
      bench_fail("fchmodat");
    }
  }
  close(dir);
  return now_seconds() - start;
}

// One install run: install SOURCES... DST, with the directory made first as
// the floor makes it.
double run_install(const std::vector<std::string> &sources, const std::string &dst) {
  std::vector<std::string> words = {MELVANE_INSTALL_BIN};
  words.insert(words.end(), sources.begin(), sources.end());
  words.push_back(dst);
  double start = now_seconds();
  if (mkdir(dst.c_str(), 0755) != 0) {
    bench_fail("mkdir");
  }
  double made = now_seconds() - start;
  return made + run_checked(words);
}

struct measurement {
  double install, floor, replay;
};

measurement measure(const std::vector<std::string> &sources, int rounds) {
  std::vector<double> install_times, floor_times, replay_times;
  for (int r = 0; r < rounds; r++) {
    // Rotate which one goes first.
    for (int k = 0; k < 3; k++) {
      switch ((r + k) % 3) {
        case 0:
          install_times.push_back(run_install(sources, "dst_install"));
          remove_directory("dst_install");
          break;
        case 1:
          floor_times.push_back(run_floor(sources, "dst_floor", false));
          remove_directory("dst_floor");
          break;
        default:
          replay_times.push_back(run_floor(sources, "dst_replay", true));
          remove_directory("dst_replay");
          break;
      }
    }
  }
  return {median(install_times), median(floor_times), median(replay_times)};
}

}  // namespace

int main(int argc, char **argv) {
  int rounds = argc > 1 ? atoi(argv[1]) : 9;
  if (rounds < 1) {
    fprintf(stderr, "usage: %s [ROUNDS]\n", argv[0]);
    return 2;
  }
  const char *tmp = getenv("TMPDIR");
  std::string base =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/melvane-bench-install-XXXXXX";
  if (mkdtemp(base.data()) == nullptr || chdir(base.c_str()) != 0 || mkdir("src", 0755) != 0) {
    bench_fail("scratch directory");
  }
  std::vector<std::string> all = make_sources(4000);

  // Warm the caches and the program once.
  measure(std::vector<std::string>(all.begin(), all.begin() + 100), 1);

  const std::vector<std::string> main_set(all.begin(), all.begin() + 2000);
  measurement m = measure(main_set, rounds);
  printf(
      "install 2000 files: %.2f ms; the same system calls in one process: %.2f ms; "
      "ratio %.3f (target <= 1.2)\n",
      m.install * 1e3, m.replay * 1e3, m.install / m.replay);
  printf(
      "  for reference, a minimal copy loop (7 calls a file): %.2f ms; install to it %.3f, "
      "install's own calls to it %.3f\n",
      m.floor * 1e3, m.install / m.floor, m.replay / m.floor);

  printf("%8s %14s %14s %8s\n", "files", "install us/f", "calls us/f", "ratio");
  double first_per_file = 0, last_per_file = 0;
  for (int count : {500, 1000, 2000, 4000}) {
    const std::vector<std::string> set(all.begin(), all.begin() + count);
    measurement c = measure(set, rounds);
    double per_file = c.install / count * 1e6;
    printf("%8d %14.2f %14.2f %8.3f\n", count, per_file, c.replay / count * 1e6,
           c.install / c.replay);
    if (count == 500) {
      first_per_file = per_file;
    }
    last_per_file = per_file;
  }
  printf("cost per file at 4000 / at 500: %.3f (linear: about 1)\n",
         last_per_file / first_per_file);

  remove_directory("src");
  chdir("/");
  rmdir(base.c_str());
  return 0;
}
