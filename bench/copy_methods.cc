// The cost of each way the copy engine moves data (clone, kernel copy, extent
// copy of a sparse file, buffered copy) on real file systems, each on a loop
// image (or tmpfs) that this program mounts and removes. Needs root.
// Measures, in one run:
//   clone   - copying 64 MiB and 1 GiB files on btrfs and xfs: a clone, so
//             the 1 GiB copy takes about as long as the 64 MiB one;
//   ext4    - copy_file of a 1 GiB file against a bare copy_file_range loop
//             over the same cached file (the floor): ratio within 1.05;
//   sparse  - an 8 GiB file with 16 MiB of data against a dense 16 MiB file
//             (the floor): time follows the data, holes are kept;
//   memory  - peak RSS of a child process that does one copy through the
//             buffered path, against a child that does nothing.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <string>
#include <vector>

#include "backup.h"
#include "bench_support.h"
#include "copy_file.h"
#include "options.h"
#include "support/scratch.h"
#include "transfer.h"

namespace {

// Writes size bytes of varied data at offset (the file is created if needed).
bool fill(const std::string &path, off_t offset, off_t size) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    return false;
  }
  std::vector<char> block(1 << 20);
  for (off_t done = 0; done < size; done += static_cast<off_t>(block.size())) {
    for (size_t i = 0; i < block.size(); i += 512) {
      snprintf(&block[i], 32, "%lld:%zu", static_cast<long long>(offset + done), i);
    }
    size_t n = static_cast<size_t>(std::min<off_t>(size - done, block.size()));
    if (pwrite(fd, block.data(), n, offset + done) != static_cast<ssize_t>(n)) {
      close(fd);
      return false;
    }
  }
  fsync(fd);
  close(fd);
  return true;
}

// Reads the whole file so that both contenders start from a warm cache.
void pre_read(const std::string &path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  std::vector<char> block(1 << 20);
  while (read(fd, block.data(), block.size()) > 0) {
  }
  close(fd);
}

// Lets the dirty pages of the last copy go out before the next one starts.
void settle(const std::string &dir) {
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  syncfs(fd);
  close(fd);
}

copy_options engine_options() {
  copy_options o;
  init_install_copy_options(&o);
  return o;
}

bool engine_copy(const std::string &source, const std::string &destination) {
  copy_options options = engine_options();
  bool into_self = false;
  return copy_file(source.c_str(), destination.c_str(), AT_FDCWD, destination.c_str(), 0, &options,
                   &into_self, nullptr);
}

// The floor: open, create, and copy_file_range until the end.
bool bare_copy(const std::string &source, const std::string &destination) {
  int src = open(source.c_str(), O_RDONLY | O_CLOEXEC);
  int dst = open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  bool ok = src >= 0 && dst >= 0;
  while (ok) {
    ssize_t n = copy_file_range(src, nullptr, dst, nullptr, SSIZE_MAX & ~((1L << 30) - 1), 0);
    if (n == 0) {
      break;
    }
    if (n < 0) {
      ok = false;
    }
  }
  close(src);
  close(dst);
  return ok;
}

// Seconds of one engine copy onto a fresh destination.
double time_engine(const std::string &source, const std::string &destination, bool warm) {
  unlink(destination.c_str());
  settle(destination.substr(0, destination.rfind('/')));
  if (warm) {
    pre_read(source);
  }
  double start = now_seconds();
  bool ok = engine_copy(source, destination);
  double seconds = now_seconds() - start;
  if (!ok) {
    fprintf(stderr, "copy of %s failed\n", source.c_str());
    exit(1);
  }
  return seconds;
}

double time_bare(const std::string &source, const std::string &destination) {
  unlink(destination.c_str());
  settle(destination.substr(0, destination.rfind('/')));
  pre_read(source);
  double start = now_seconds();
  bool ok = bare_copy(source, destination);
  double seconds = now_seconds() - start;
  if (!ok) {
    fprintf(stderr, "bare copy of %s failed: %s\n", source.c_str(), strerror(errno));
    exit(1);
  }
  return seconds;
}

std::string report_text() {
  const char *names[] = {"unknown", "no", "yes", "unknown", "unknown", "avoided", "unsupported"};
  const char *sparse[] = {"unknown", "no", "zeros", "SEEK_HOLE", "SEEK_HOLE + zeros"};
  auto pick = [](const char *const *table, int count, int value) {
    return value >= 0 && value < count ? table[value] : "unknown";
  };
  return std::string("offload ") + pick(names, 7, copy_report.offload) + ", reflink " +
         pick(names, 7, copy_report.reflink) + ", sparse " +
         pick(sparse, 5, copy_report.sparse_detection);
}

void bench_clone(const char *fstype, int image_mib) {
  scratch_mount m;
  mount_image(m, fstype, image_mib);
  if (!m.ok) {
    printf("clone on %s: skipped (no %s image)\n", fstype, fstype);
    return;
  }
  std::string small = m.path + "/small", large = m.path + "/large";
  if (!fill(small, 0, 64L << 20) || !fill(large, 0, 1L << 30)) {
    printf("clone on %s: skipped (cannot write the files)\n", fstype);
    return;
  }
  std::vector<double> small_times, large_times;
  for (int round = 0; round < 15; round++) {
    small_times.push_back(time_engine(small, m.path + "/small-copy", false));
    large_times.push_back(time_engine(large, m.path + "/large-copy", false));
  }
  double s = median(small_times), l = median(large_times);
  printf("clone on %-5s  64 MiB %8.3f ms   1 GiB %8.3f ms   ratio 1G/64M %.2f   (%s)\n", fstype,
         s * 1e3, l * 1e3, l / s, report_text().c_str());
}

void bench_ext4(scratch_mount &m) {
  std::string source = m.path + "/data", engine_dst = m.path + "/engine",
              bare_dst = m.path + "/bare";
  if (!fill(source, 0, 1L << 30)) {
    printf("ext4: skipped (cannot write the file)\n");
    return;
  }
  std::vector<double> engine_times, bare_times;
  for (int round = 0; round < 9; round++) {
    bare_times.push_back(time_bare(source, bare_dst));
    engine_times.push_back(time_engine(source, engine_dst, true));
  }
  std::string report = report_text();
  double e = median(engine_times), b = median(bare_times);
  printf("ext4 1 GiB      copy_file %8.2f ms   bare copy_file_range %8.2f ms   ratio %.3f   (%s)\n",
         e * 1e3, b * 1e3, e / b, report.c_str());
  unlink(engine_dst.c_str());
  unlink(bare_dst.c_str());
  unlink(source.c_str());
}

void bench_sparse(scratch_mount &m) {
  std::string sparse = m.path + "/sparse", dense = m.path + "/dense";
  const off_t apparent = 8L << 30;
  for (int i = 0; i < 16; i++) {
    if (!fill(sparse, static_cast<off_t>(i) * (apparent / 16), 1L << 20)) {
      printf("sparse: skipped (cannot write the file)\n");
      return;
    }
  }
  if (truncate(sparse.c_str(), apparent) != 0 || !fill(dense, 0, 16L << 20)) {
    printf("sparse: skipped (cannot write the files)\n");
    return;
  }
  std::vector<double> sparse_times, dense_times;
  for (int round = 0; round < 7; round++) {
    dense_times.push_back(time_engine(dense, m.path + "/dense-copy", true));
    sparse_times.push_back(time_engine(sparse, m.path + "/sparse-copy", true));
  }
  std::string report = report_text();
  struct stat src, dst;
  stat(sparse.c_str(), &src);
  stat((m.path + "/sparse-copy").c_str(), &dst);
  double s = median(sparse_times), d = median(dense_times);
  printf(
      "sparse 8 GiB/16 MiB data %8.2f ms   dense 16 MiB %8.2f ms   ratio %.2f   "
      "blocks %lld / %lld (%.3f)  size %s   (%s)\n",
      s * 1e3, d * 1e3, s / d, static_cast<long long>(dst.st_blocks),
      static_cast<long long>(src.st_blocks),
      static_cast<double>(dst.st_blocks) / static_cast<double>(src.st_blocks),
      dst.st_size == src.st_size ? "equal" : "DIFFERENT", report.c_str());
}

// Peak resident set (KiB) of this program started again with these operands.
long child_peak_rss(const std::vector<std::string> &operands) {
  pid_t pid = fork();
  if (pid == 0) {
    std::vector<char *> args = {const_cast<char *>("bench_copy_methods")};
    for (const std::string &o : operands) {
      args.push_back(const_cast<char *>(o.c_str()));
    }
    args.push_back(nullptr);
    execv("/proc/self/exe", args.data());
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return -1;
  }
  return usage.ru_maxrss;
}

void bench_memory(scratch_mount &ext4) {
  scratch_mount tmp;
  mount_tmpfs(tmp, 1200 * 1024);
  if (!tmp.ok) {
    printf("memory: skipped (no tmpfs)\n");
    return;
  }
  std::string source = ext4.path + "/big";
  if (!fill(source, 0, 1L << 30)) {
    printf("memory: skipped (cannot write the file)\n");
    return;
  }
  long idle = child_peak_rss({"--child-idle"});
  long buffered = child_peak_rss({"--child-copy", source, tmp.path + "/big"});
  long kernel = child_peak_rss({"--child-copy", source, ext4.path + "/big-copy"});
  printf(
      "peak RSS  idle child %ld KiB   1 GiB buffered copy (ext4 -> tmpfs) %ld KiB   "
      "1 GiB kernel copy (ext4) %ld KiB   limit 4096 KiB\n",
      idle, buffered, kernel);
  unlink(source.c_str());
  unlink((ext4.path + "/big-copy").c_str());
}

}  // namespace

int main(int argc, char **argv) {
  if (argc == 2 && strcmp(argv[1], "--child-idle") == 0) {
    return 0;
  }
  if (argc == 4 && strcmp(argv[1], "--child-copy") == 0) {
    unlink(argv[3]);
    return engine_copy(argv[2], argv[3]) ? 0 : 1;
  }
  if (geteuid() != 0) {
    printf("copy methods: skipped (needs root to mount file systems)\n");
    return 0;
  }
  bench_clone("btrfs", 1536);
  bench_clone("xfs", 1536);
  scratch_mount ext4;
  // The source and the two copies of the ext4 round take 3 GiB at a time.
  mount_image(ext4, "ext4", 4096);
  if (!ext4.ok) {
    printf("ext4: skipped (no ext4 image)\n");
    return 0;
  }
  bench_ext4(ext4);
  bench_sparse(ext4);
  bench_memory(ext4);
  return 0;
}
