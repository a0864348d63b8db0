// Moving data between real files: clone, kernel copy, buffered copy, holes,
// the --debug report, and the failure messages of each step.
#include "transfer.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/fiemap.h>
#include <linux/filter.h>
#include <linux/fs.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <stddef.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "buffered_copy.h"
#include "support/cli.h"
#include "support/fixtures.h"
#include "transfer_refusals.h"
#include "unique_fd.h"

namespace {

// The report line as print_copy_report writes it.
std::string report_line() {
  // The child inherits the parent's copy_report, so a caller sets that global first and then gets
  // the line back as captured output.
  return run_in_child([] { print_copy_report(); }).out;
}

// Builds the expected line from the three words. Its fixed text must match print_copy_report
// exactly, including the newline.
std::string report(const char *offload, const char *reflink, const char *sparse) {
  return std::string("copy offload: ") + offload + ", reflink: " + reflink +
         ", sparse detection: " + sparse + "\n";
}

// A file of size bytes with data only in the given [offset, length) ranges;
// each range is filled with a pattern that depends on the offset.
void write_sparse(const std::string &path, off_t size,
                  const std::vector<std::pair<off_t, size_t>> &ranges) {
  unique_fd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  ASSERT_TRUE(fd.valid()) << path;
  for (const auto &[offset, length] : ranges) {
    std::string data(length, '\0');
    for (size_t i = 0; i < length; i++) {
      // Gives letters from 'a' to 'w', never a zero byte, so data can't be mistaken for a hole. As
      // the letter follows from the position in the file, a range written at the wrong offset is
      // likely to show.
      data[i] = static_cast<char>('a' + (offset + i) % 23);
    }
    ASSERT_EQ(pwrite(fd.get(), data.data(), data.size(), offset), static_cast<ssize_t>(length));
  }
  // Sets the size last. Anything beyond the final range becomes a hole, and with no ranges the
  // whole file is one.
  ASSERT_EQ(ftruncate(fd.get(), size), 0);
}

// The data and hole layout of a file as the kernel reports it.
std::vector<std::pair<off_t, off_t>> data_extents(const std::string &path) {
  std::vector<std::pair<off_t, off_t>> extents;
  unique_fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  off_t position = 0;
  for (;;) {
    // Fails when no data follows position, which is how the loop ends, at once for a file that is
    // only a hole.
    off_t data = lseek(fd.get(), position, SEEK_DATA);
    if (data < 0) {
      break;
    }
    // The end of the file counts as a hole, so each data range has an end. A 4 MiB file with 64
    // KiB of data at either end gives {0, 65536} and {4128768, 4194304}.
    off_t hole = lseek(fd.get(), data, SEEK_HOLE);
    extents.emplace_back(data, hole);
    position = hole;
  }
  return extents;
}

// What is left to check after a transfer. The report is copied out of a global that the next
// transfer resets, and the buffer's size and presence are noted because the buffer itself doesn't
// outlive transfer_path.
struct transfer_outcome {
  bool ok = false;
  copy_report_record report{};
  size_t buffer_size = 0;
  bool buffer_allocated = false;
};

// Opens source, creates destination exclusively and transfers in-process,
// with the destination's status taken after its creation as a copy does.
// A new run starts without the refusals of earlier transfers; otherwise they
// are kept, as for the later files of one install run.
transfer_outcome transfer_path(const std::string &source, const std::string &destination,
                               bool new_run = true) {
  transfer_outcome outcome;
  if (new_run) {
    forget_transfer_refusals();
  }
  unique_fd src(open(source.c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_TRUE(src.valid()) << source << ": " << strerror(errno);
  // O_EXCL makes the open fail if the name exists, so tests that use a destination twice must
  // unlink it in between.
  unique_fd dst(open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  EXPECT_TRUE(dst.valid()) << destination << ": " << strerror(errno);
  struct stat attributes, created;
  EXPECT_EQ(fstat(src.get(), &attributes), 0);
  EXPECT_EQ(fstat(dst.get(), &created), 0);
  transfer_buffer buffer;
  // Cleared right before the transfer, so the saved report describes this one alone.
  reset_copy_report();
  outcome.ok = transfer_data(src.get(), dst.get(), source.c_str(), destination.c_str(), &attributes,
                             &created, &buffer);
  outcome.report = copy_report;
  outcome.buffer_size = buffer.size;
  outcome.buffer_allocated = buffer.data != nullptr;
  return outcome;
}

// Whether every extent of the file is marked shared with another file.
bool all_extents_shared(const std::string &path) {
  unique_fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  constexpr int count = 64;
  // A fiemap header is followed directly in memory by its extent records, so one block holds the
  // header and room for 64 of them.
  std::vector<char> storage(sizeof(fiemap) + count * sizeof(fiemap_extent));
  auto *map = reinterpret_cast<fiemap *>(storage.data());
  map->fm_start = 0;
  map->fm_length = FIEMAP_MAX_OFFSET;
  // Asks the kernel to write the file out first, so that data still waiting for its place on disk
  // is mapped too.
  map->fm_flags = FIEMAP_FLAG_SYNC;
  map->fm_extent_count = count;
  // A file without extents counts as not shared. Otherwise the loop would pass it without having
  // looked at anything.
  if (ioctl(fd.get(), FS_IOC_FIEMAP, map) != 0 || map->fm_mapped_extents == 0) {
    return false;
  }
  for (unsigned i = 0; i < map->fm_mapped_extents; i++) {
    if (!(map->fm_extents[i].fe_flags & FIEMAP_EXTENT_SHARED)) {
      return false;
    }
  }
  return true;
}

#if defined(__x86_64__)
#define MELVANE_CAN_TRAP_CALLS 1

// The clone request and the kernel copy of a child process that traps them:
// each is counted and fails with its chosen error.
struct trapped_call {
  long number;
  int error;
  int count;
};
// Slot 0 is for ioctl and slot 1 for copy_file_range, an order the refusal test uses when it
// prints the counts. The table is global because the signal handler has no other way to reach it.
trapped_call trapped_calls[2];

void answer_trapped_call(int, siginfo_t *info, void *context) {
  auto *machine = static_cast<ucontext_t *>(context);
  for (trapped_call &call : trapped_calls) {
    if (call.number == info->si_syscall) {
      call.count++;
      // RAX holds a system call's result on x86-64, and a negative error number there is how the
      // kernel reports failure. The C library then returns -1 and sets errno, so the caller sees
      // an ordinary refusal.
      machine->uc_mcontext.gregs[REG_RAX] = -call.error;
    }
  }
}

// In this (child) process, from now on every clone request fails with
// clone_error and every kernel copy with copy_error, without reaching the
// kernel: a seccomp filter traps both calls and the SIGSYS handler answers.
bool trap_transfer_calls(int clone_error, int copy_error) {
  // The table and the handler are ready before the filter goes in. SIGSYS ends the process by
  // default, so a trapped call without a handler would kill the child.
  trapped_calls[0] = {__NR_ioctl, clone_error, 0};
  trapped_calls[1] = {__NR_copy_file_range, copy_error, 0};
  struct sigaction action {};
  action.sa_sigaction = answer_trapped_call;
  action.sa_flags = SA_SIGINFO;
  if (sigaction(SIGSYS, &action, nullptr) != 0) {
    return false;
  }
  // The two last numbers of a jump say how many instructions to skip on a match and otherwise. A
  // match on copy_file_range skips 4 and lands on the final trap. A call that is neither skips 2
  // to the allow before it. Adding or removing an instruction means recounting these distances.
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_copy_file_range, 4, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_ioctl, 0, 2),
      // The request number: the low half of the second argument.
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[1])),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, FICLONE, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRAP),
  };
  sock_fprog program = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  // The first call is what lets a process without privileges install a filter. The filter can't be
  // taken off again, so this belongs in a child that ends with its test row.
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}
#endif

TEST(io_block_size_test, rounds_up_to_a_multiple_and_a_power_of_two) {
  struct row {
    const char *name;
    blksize_t block;
    mode_t type;
    size_t expected;
  };
  const row rows[] = {
      {"unknown block size", 0, S_IFREG, 131072},
      {"4 KiB", 4096, S_IFREG, 131072},
      {"exactly 128 KiB", 131072, S_IFREG, 131072},
      {"1 MiB", 1 << 20, S_IFREG, 1 << 20},
      {"odd size, regular: next power of two", 3000, S_IFREG, 262144},
      {"odd size, fifo: the multiple itself", 3000, S_IFIFO, 132000},
      {"512 bytes", 512, S_IFCHR, 131072},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    struct stat attributes {};
    attributes.st_blksize = r.block;
    attributes.st_mode = r.type | 0644;
    EXPECT_EQ(io_block_size(&attributes), r.expected);
  }
}

TEST(kernel_copy_guard_test, releases_before_5_3_are_unusable) {
  struct row {
    const char *release;
    bool usable;
  };
  const row rows[] = {
      {"4.19.0-21-amd64", false}, {"5.2.0", false}, {"5.0.1", false},
      {"3.10.0", false},          {"5.3.0", true},  {"5.10.0", true},
      {"6.1.0-9", true},          {"10.1.2", true},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.release);
    EXPECT_EQ(offload_usable_for_release(r.release), r.usable);
  }
}

TEST(report_line_test, prints_every_value) {
  struct row {
    copy_report_record values;
    std::string expected;
  };
  const row rows[] = {
      {{COPY_DEBUG_UNKNOWN, COPY_DEBUG_UNKNOWN, SPARSE_DEBUG_UNKNOWN},
       report("unknown", "unknown", "unknown")},
      {{COPY_DEBUG_YES, COPY_DEBUG_NO, SPARSE_DEBUG_NO}, report("yes", "no", "no")},
      {{COPY_DEBUG_AVOIDED, COPY_DEBUG_UNSUPPORTED, SPARSE_DEBUG_ZEROS},
       report("avoided", "unsupported", "zeros")},
      {{COPY_DEBUG_UNSUPPORTED, COPY_DEBUG_YES, SPARSE_DEBUG_SEEK_HOLE},
       report("unsupported", "yes", "SEEK_HOLE")},
      {{3, 4, SPARSE_DEBUG_SEEK_HOLE_ZEROS}, report("unknown", "unknown", "SEEK_HOLE + zeros")},
      {{99, -1, 7}, report("unknown", "unknown", "unknown")},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.expected);
    copy_report = r.values;
    EXPECT_EQ(report_line(), r.expected);
  }
}

TEST(write_full_block_test, short_writes_and_full_devices) {
  unique_fd full(open("/dev/full", O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(full.valid());
  char data[100] = {1};
  errno = 0;
  EXPECT_EQ(write_full_block(full.get(), data, sizeof data), 0u);
  EXPECT_EQ(errno, ENOSPC);
  EXPECT_EQ(write_full_block(full.get(), data, 0), 0u);

  // A pipe takes a large block in several partial writes.
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  unique_fd reader(fds[0]), writer(fds[1]);
  std::string big(1 << 20, 'x');
  pid_t child = fork();
  if (child == 0) {
    writer.reset();
    std::string got;
    char chunk[65536];
    ssize_t n;
    while ((n = read_retrying(reader.get(), chunk, sizeof chunk)) > 0) {
      got.append(chunk, n);
    }
    _exit(got == std::string(1 << 20, 'x') ? 0 : 1);
  }
  reader.reset();
  EXPECT_EQ(write_full_block(writer.get(), big.data(), big.size()), big.size());
  writer.reset();
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(create_hole_test, failure_names_the_destination) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  unique_fd reader(fds[0]), writer(fds[1]);
  run_result r = run_in_child([&] { _exit(create_hole(writer.get(), "d st", 4096) ? 0 : 1); });
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find(": cannot lseek 'd st': Illegal seek\n"), std::string::npos) << r.err;
}

// Paths of the transfer on an ordinary tmpfs (no clone): the kernel copy,
// the extent copy of sparse files, and the plain reads of special files.
class transfer_on_tmpfs_test : public ::testing::Test {
 protected:
  scratch_mount mount;
  void SetUp() override {
    REQUIRE_ROOT();
    // The size is in KiB, so the mount holds 64 MiB, enough for each test's source and copy side
    // by side.
    mount_tmpfs(mount, 64 * 1024);
    REQUIRE_MOUNT(mount);
  }
  std::string path(const std::string &name) const { return mount.path + "/" + name; }
};

TEST_F(transfer_on_tmpfs_test, regular_file_by_kernel_copy_without_buffer) {
  std::string data(3 * 1024 * 1024 + 17, '\0');
  for (size_t i = 0; i < data.size(); i++) {
    data[i] = static_cast<char>(i * 7 % 251);
  }
  write_file(path("src"), data);
  transfer_outcome t = transfer_path(path("src"), path("dst"));
  EXPECT_TRUE(t.ok);
  EXPECT_EQ(read_file(path("dst")), data);
  copy_report = t.report;
  EXPECT_EQ(report_line(), report("yes", "unsupported", "no"));
  EXPECT_FALSE(t.buffer_allocated) << "the kernel copy needs no buffer";
}

// A source that grew after the copy took its size is copied to its end as
// it is when read, by the kernel copy (tmpfs to tmpfs) and by the read loop
// (another file system to tmpfs).
TEST_F(transfer_on_tmpfs_test, source_that_grew_is_copied_to_its_new_end) {
  temp_dir other("melvane-transfer-");
  const std::string sources[] = {path("src"), other / "src"};
  for (const std::string &source : sources) {
    SCOPED_TRACE(source);
    unlink(path("dst").c_str());
    write_file(source, std::string(4096, 'a'));
    unique_fd src(open(source.c_str(), O_RDONLY | O_CLOEXEC));
    unique_fd dst(open(path("dst").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    struct stat attributes, created;
    ASSERT_EQ(fstat(src.get(), &attributes), 0);
    ASSERT_EQ(fstat(dst.get(), &created), 0);
    // Grows by half a block, and then by whole blocks, after its size was
    // taken: a copy that trusts the old size stops short.
    for (const std::string &more : {std::string(2048, 'b'), std::string(8192, 'c')}) {
      unique_fd append(open(source.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
      ASSERT_EQ(write(append.get(), more.data(), more.size()), static_cast<ssize_t>(more.size()));
    }
    forget_transfer_refusals();
    transfer_buffer buffer;
    EXPECT_TRUE(
        transfer_data(src.get(), dst.get(), source.c_str(), "dst", &attributes, &created, &buffer));
    EXPECT_EQ(read_file(path("dst")), read_file(source));
    EXPECT_EQ(stat_path(path("dst")).st_size, 4096 + 2048 + 8192);
  }
}

TEST_F(transfer_on_tmpfs_test, empty_source_stays_empty) {
  write_file(path("src"), "");
  transfer_outcome t = transfer_path(path("src"), path("dst"));
  EXPECT_TRUE(t.ok);
  EXPECT_EQ(stat_path(path("dst")).st_size, 0);
  copy_report = t.report;
  EXPECT_EQ(report_line(), report("unknown", "unsupported", "no"));
}

TEST_F(transfer_on_tmpfs_test, sparse_source_keeps_its_holes) {
  struct row {
    const char *name;
    off_t size;
    std::vector<std::pair<off_t, size_t>> ranges;
  };
  const row rows[] = {
      {"data, hole, data", 4 << 20, {{0, 65536}, {(4 << 20) - 65536, 65536}}},
      {"ends in a hole", 8 << 20, {{1 << 20, 100000}, {3 << 20, 4096}}},
      {"starts with a hole", 2 << 20, {{(2 << 20) - 8192, 8192}}},
      {"only a hole", 16 << 20, {}},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    unlink(path("src").c_str());
    unlink(path("dst").c_str());
    write_sparse(path("src"), r.size, r.ranges);
    transfer_outcome t = transfer_path(path("src"), path("dst"));
    EXPECT_TRUE(t.ok);
    struct stat src = stat_path(path("src"));
    struct stat dst = stat_path(path("dst"));
    EXPECT_EQ(dst.st_size, r.size);
    EXPECT_LE(dst.st_blocks, src.st_blocks);
    EXPECT_EQ(data_extents(path("dst")), data_extents(path("src")));
    EXPECT_EQ(read_file(path("dst")), read_file(path("src")));
    copy_report = t.report;
    EXPECT_EQ(report_line(),
              report(r.ranges.empty() ? "unknown" : "yes", "unsupported", "SEEK_HOLE"));
  }
}

TEST_F(transfer_on_tmpfs_test, fifo_is_read_until_end_of_file_with_one_buffer) {
  ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
  std::string data(1000000, '\0');
  for (size_t i = 0; i < data.size(); i++) {
    data[i] = static_cast<char>(i % 13);
  }
  pid_t feeder = fork();
  if (feeder == 0) {
    int fd = open(path("fifo").c_str(), O_WRONLY);
    size_t written = write_full_block(fd, data.data(), data.size());
    _exit(written == data.size() ? 0 : 1);
  }
  transfer_outcome t = transfer_path(path("fifo"), path("dst"));
  int status = 0;
  waitpid(feeder, &status, 0);
  EXPECT_TRUE(t.ok);
  EXPECT_EQ(read_file(path("dst")), data);
  copy_report = t.report;
  EXPECT_EQ(report_line(), report("unsupported", "unsupported", "no"));
  EXPECT_TRUE(t.buffer_allocated);
  EXPECT_EQ(t.buffer_size, 131072u);
}

TEST_F(transfer_on_tmpfs_test, character_device_and_pseudo_file) {
  transfer_outcome t = transfer_path("/dev/null", path("null"));
  EXPECT_TRUE(t.ok);
  EXPECT_EQ(stat_path(path("null")).st_size, 0);
  copy_report = t.report;
  EXPECT_EQ(report_line(), report("unsupported", "unsupported", "no"));

  // A /proc file claims size 0 but has data: it is read until end of file.
  t = transfer_path("/proc/self/mountinfo", path("mountinfo"));
  EXPECT_TRUE(t.ok);
  EXPECT_NE(read_file(path("mountinfo")).find(mount.path), std::string::npos);
}

TEST_F(transfer_on_tmpfs_test, zero_blocks_become_holes_when_scanning) {
  // A fully allocated file whose zero blocks the buffered copy turns into holes.
  const size_t block = 4096;
  std::string data(64 * block, '\0');
  for (size_t b : {0, 1, 7, 30}) {
    memset(&data[b * block + 5], 'q', 10);
  }
  data[35 * block] = 1;      // a block whose only nonzero byte is its first
  data[40 * block - 1] = 2;  // and one whose only nonzero byte is its last
  write_file(path("src"), data);
  unique_fd src(open(path("src").c_str(), O_RDONLY | O_CLOEXEC));
  unique_fd dst(open(path("dst").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  transfer_buffer buffer;
  const transfer_job job = {src.get(), dst.get(), "src", "dst", &buffer, nullptr};
  buffered_outcome copied;
  reset_copy_report();
  ASSERT_TRUE(copy_buffered(job, 5 * block, block, UINTMAX_MAX, &copied));
  EXPECT_EQ(copied.total, static_cast<off_t>(data.size()));
  EXPECT_TRUE(copied.last_was_hole) << "the file ends in zero blocks";
  ASSERT_EQ(ftruncate(dst.get(), copied.total), 0);
  EXPECT_EQ(read_file(path("dst")), data);
  EXPECT_EQ(stat_path(path("dst")).st_blocks, 6 * block / 512) << "six data blocks";
  EXPECT_EQ(report_line(), report("avoided", "unknown", "zeros"));
  EXPECT_EQ(buffer.size, 5 * block);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(buffer.data) % sysconf(_SC_PAGESIZE), 0u);
}

TEST_F(transfer_on_tmpfs_test, length_limit_stops_the_copy) {
  std::string data(300000, 'z');
  write_file(path("src"), data);
  for (size_t hole_size : {size_t{0}, size_t{512}}) {
    SCOPED_TRACE(hole_size);
    unlink(path("dst").c_str());
    unique_fd src(open(path("src").c_str(), O_RDONLY | O_CLOEXEC));
    unique_fd dst(open(path("dst").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    transfer_buffer buffer;
    const transfer_job job = {src.get(), dst.get(), "src", "dst", &buffer, nullptr};
    buffered_outcome copied = {0, true};
    ASSERT_TRUE(copy_buffered(job, 65536, hole_size, 123457, &copied));
    EXPECT_EQ(copied.total, 123457);
    EXPECT_FALSE(copied.last_was_hole);
    EXPECT_EQ(read_file(path("dst")), data.substr(0, 123457));
  }
}

TEST(transfer_failures_test, each_step_names_its_file) {
  temp_dir dir;
  write_file(dir / "src", std::string(200000, 'a'));
  struct row {
    const char *name;
    const char *source;  // opened with source_flags
    int source_flags;
    const char *destination;  // opened write-only
    const char *message;
  };
  const row rows[] = {
      {"unreadable source", "src", O_WRONLY, "dst", ": error reading 'src': Bad file descriptor\n"},
      {"full destination", "src", O_RDONLY, "/dev/full",
       ": error writing '/dev/full': No space left on device\n"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    run_result result = run_in_child([&] {
      std::string source = dir / r.source;
      std::string destination = r.destination[0] == '/' ? r.destination : dir / r.destination;
      int src = open(source.c_str(), r.source_flags | O_CLOEXEC);
      int dst = open(destination.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      struct stat attributes;
      fstat(src, &attributes);
      transfer_buffer buffer;
      _exit(transfer_data(src, dst, r.source, r.destination, &attributes, nullptr, &buffer) ? 0
                                                                                            : 1);
    });
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find(r.message), std::string::npos) << result.err;
  }
}

// Three files copied in one run into one directory, while the clone and the
// kernel copy are refused with the row's errors: a refusal of the file
// system is asked once, a refusal that depends on the pair every time, and
// every file's report says what was used.
TEST(transfer_refusals_test, are_remembered_only_when_they_recur) {
#if !defined(MELVANE_CAN_TRAP_CALLS)
  GTEST_SKIP() << "trapping system calls is written for x86-64 only";
#else
  struct row {
    const char *name;
    int clone_error;
    int copy_error;
    int clones;  // attempts that reach the system, of three files
    int copies;
  };
  const row rows[] = {
      {"clone not offered, kernel copy not from that file system", EOPNOTSUPP, EXDEV, 1, 1},
      {"clone unknown to the file system, kernel copy not offered", ENOTTY, EOPNOTSUPP, 1, 1},
      {"clone across mounts, no kernel copy in the kernel", EXDEV, ENOSYS, 3, 1},
      {"clone and kernel copy refused for the files", EINVAL, EINVAL, 3, 3},
      {"files in use or not permitted", ETXTBSY, EPERM, 3, 3},
  };
  temp_dir dir;
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    run_result result = run_in_child([&] {
      forget_transfer_refusals();
      CHILD_CHECK(trap_transfer_calls(r.clone_error, r.copy_error));
      for (int i = 0; i < 3; i++) {
        std::string source = dir / ("src" + std::to_string(i));
        std::string destination = dir / ("dst" + std::to_string(i));
        std::string data(5000 + i, static_cast<char>('a' + i));
        unlink(destination.c_str());
        write_file(source, data);
        transfer_outcome t = transfer_path(source, destination, false);
        CHILD_CHECK(t.ok);
        CHILD_CHECK(read_file(destination) == data);
        copy_report = t.report;
        print_copy_report();
      }
      printf("clones %d, copies %d\n", trapped_calls[0].count, trapped_calls[1].count);
    });
    ASSERT_EQ(result.status, 0) << result.err;
    std::string line = report("unsupported", "unsupported", "no");
    EXPECT_EQ(result.out, line + line + line + "clones " + std::to_string(r.clones) + ", copies " +
                              std::to_string(r.copies) + "\n");
  }
#endif
}

// The refusal of one file system does not stop the clone on another, nor
// does a clone refused for a source on another file system.
TEST(transfer_refusals_test, are_kept_per_file_system) {
  REQUIRE_ROOT();
  scratch_mount tmpfs, btrfs, xfs;
  mount_tmpfs(tmpfs, 16 * 1024);
  REQUIRE_MOUNT(tmpfs);
  mount_image(btrfs, "btrfs", 128);
  if (!btrfs.ok) {
    mount_image(xfs, "xfs", 320);
  }
  scratch_mount &cloning = btrfs.ok ? btrfs : xfs;
  REQUIRE_MOUNT(cloning);
  std::string data(1 << 20, '\0');
  for (size_t i = 0; i < data.size(); i++) {
    data[i] = static_cast<char>(i / 4096 + 1);
  }
  write_file(tmpfs.path + "/src", data);
  write_file(cloning.path + "/src", data);
  sync();

  forget_transfer_refusals();
  transfer_outcome t = transfer_path(tmpfs.path + "/src", tmpfs.path + "/dst", false);
  EXPECT_TRUE(t.ok);
  EXPECT_EQ(t.report.reflink, COPY_DEBUG_UNSUPPORTED) << "tmpfs does not clone";
  t = transfer_path(tmpfs.path + "/src", cloning.path + "/from-tmpfs", false);
  EXPECT_TRUE(t.ok);
  EXPECT_EQ(t.report.reflink, COPY_DEBUG_UNSUPPORTED) << "no clone across file systems";
  EXPECT_EQ(read_file(cloning.path + "/from-tmpfs"), data);

  t = transfer_path(cloning.path + "/src", cloning.path + "/dst", false);
  EXPECT_TRUE(t.ok);
  EXPECT_EQ(t.report.reflink, COPY_DEBUG_YES);
  EXPECT_EQ(read_file(cloning.path + "/dst"), data);
  EXPECT_TRUE(all_extents_shared(cloning.path + "/dst"));

  t = transfer_path(tmpfs.path + "/src", tmpfs.path + "/dst2", false);
  EXPECT_TRUE(t.ok);
  EXPECT_EQ(t.report.reflink, COPY_DEBUG_UNSUPPORTED);
  EXPECT_EQ(read_file(tmpfs.path + "/dst2"), data);
}

TEST(transfer_on_ext4_test, sparse_source_keeps_its_holes) {
  REQUIRE_ROOT();
  scratch_mount mount;
  mount_image(mount, "ext4", 64);
  REQUIRE_MOUNT(mount);
  std::string src = mount.path + "/src", dst = mount.path + "/dst";
  write_sparse(src, 40 << 20, {{0, 4096}, {5 << 20, 1 << 20}, {(20 << 20) + 4096, 70000}});
  transfer_outcome t = transfer_path(src, dst);
  EXPECT_TRUE(t.ok);
  EXPECT_EQ(stat_path(dst).st_size, 40 << 20);
  EXPECT_LE(stat_path(dst).st_blocks, stat_path(src).st_blocks * 11 / 10);
  EXPECT_EQ(data_extents(dst), data_extents(src));
  EXPECT_EQ(read_file(dst), read_file(src));
  copy_report = t.report;
  EXPECT_EQ(report_line(), report("yes", "unsupported", "SEEK_HOLE"));
}

TEST(transfer_clone_test, shares_storage_on_btrfs_or_xfs) {
  REQUIRE_ROOT();
  scratch_mount btrfs, xfs;
  mount_image(btrfs, "btrfs", 128);
  if (!btrfs.ok) {
    mount_image(xfs, "xfs", 320);
  }
  scratch_mount &mount = btrfs.ok ? btrfs : xfs;
  REQUIRE_MOUNT(mount);
  std::string src = mount.path + "/src", dst = mount.path + "/dst";
  std::string data(5 << 20, '\0');
  for (size_t i = 0; i < data.size(); i++) {
    data[i] = static_cast<char>(i / 4096);
  }
  write_file(src, data);
  sync();
  transfer_outcome t = transfer_path(src, dst);
  EXPECT_TRUE(t.ok);
  EXPECT_EQ(read_file(dst), data);
  EXPECT_TRUE(all_extents_shared(dst));
  EXPECT_FALSE(t.buffer_allocated);
  copy_report = t.report;
  EXPECT_EQ(report_line(), report("unknown", "yes", "unknown"));
}

}  // namespace
