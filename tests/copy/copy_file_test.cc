// Copying one file through copy_file on real file systems: the refusals that
// protect data, backups and their restoration, links at the destination,
// special sources, times, verbose and debug output.
#include "copy_file.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <type_traits>
#include <vector>

#include "buffered_copy.h"
#include "copy_steps.h"
#include "created_set.h"
#include "options.h"
#include "support/cli.h"
#include "support/fixtures.h"
#include "transfer.h"

namespace {

// The record as install fills it.
copy_options install_options(backup_type backups = no_backups) {
  // The record comes from init_install_copy_options rather than set_copy_defaults alone, because
  // valid_options aborts on the bare defaults, as a row of the first test shows. Fields other than
  // the backup type are set by the tests on the returned copy.
  copy_options o;
  init_install_copy_options(&o);
  o.backup_type = backups;
  return o;
}

// One call of copy_file. With destination "sub/dst" and relative "dst", the copy works through a
// descriptor of "sub/" while messages still show "sub/dst".
struct copy_request {
  std::string source;
  std::string destination;  // full name; relative to the destination directory
                            // after its directory part unless relative is set
  std::string relative;     // empty: the whole destination name (AT_FDCWD)
};

// Runs the copies one after another in a child whose working directory is
// cwd, so their messages and verbose lines are captured. The status is the
// number of failed copies.
run_result copy_in(const std::string &cwd, const std::vector<copy_request> &requests,
                   copy_options options) {
  // The child's exit status carries the result. Values from 100 up mean that the set-up or the
  // into_self rule failed, and they stay clear of the failure counts because a test passes at most
  // three requests.
  return run_in_child([&] {
    if (chdir(cwd.c_str()) != 0) {
      _exit(100);
    }
    // Done before the first copy, since the simple backup names depend on the suffix; the tests
    // expect it to be "~".
    choose_backup_suffix(nullptr);
    int failures = 0;
    for (const copy_request &r : requests) {
      int dir = AT_FDCWD;
      std::string relative = r.destination;
      if (!r.relative.empty()) {
        // Cuts relative off the end of the name: "sub/dst" has 7 characters and "dst" has 3, so
        // the first 4, "sub/", remain. The relative name must therefore be the tail of
        // destination.
        std::string parent = r.destination.substr(0, r.destination.size() - r.relative.size());
        dir = open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir < 0) {
          _exit(101);
        }
        relative = r.relative;
      }
      // Starts out true so that copy_file has to clear it itself; a call that left it untouched
      // would end the child with status 102.
      bool into_self = true;
      if (!copy_file(r.source.c_str(), r.destination.c_str(), dir, relative.c_str(), 0, &options,
                     &into_self, nullptr)) {
        failures++;
      }
      // Checked after failed copies too, so a refusal must also clear the flag.
      if (into_self) {
        _exit(102);
      }
      // AT_FDCWD is a marker and not an open descriptor, so only a directory opened above is
      // closed.
      if (dir != AT_FDCWD) {
        close(dir);
      }
    }
    // _exit does not flush stdio, so verbose lines still in the buffer would be lost without this.
    fflush(stdout);
    _exit(failures);
  });
}

// A single copy whose destination name is resolved from cwd; the empty relative name selects
// AT_FDCWD.
run_result copy_one_in(const std::string &cwd, const std::string &source,
                       const std::string &destination, copy_options options) {
  return copy_in(cwd, {{source, destination, ""}}, options);
}

bool contains(const std::string &text, const std::string &part) {
  return text.find(part) != std::string::npos;
}

// Each row alters a fresh install record and passes it to valid_options in a child, because an
// abort would otherwise end the whole test program.
TEST(valid_options_test, aborts_on_inconsistent_records) {
  struct row {
    const char *name;
    std::function<void(copy_options &)> change;
    bool aborts;
  };
  const row rows[] = {
      {"as install fills it", [](copy_options &) {}, false},
      {"straight from the defaults", [](copy_options &o) { set_copy_defaults(&o); }, true},
      {"backup type beyond numbered",
       [](copy_options &o) {
         // The bytes are written directly because casting an out-of-range integer to an
         // enumeration without a fixed underlying type is undefined behaviour.
         std::underlying_type_t<backup_type> four = 4;
         memcpy(&o.backup_type, &four, sizeof four);
       },
       true},
      {"sparse mode 4", [](copy_options &o) { o.fixed.sparse_mode = static_cast<sparse_type>(4); },
       true},
      {"reflink mode 3",
       [](copy_options &o) { o.fixed.reflink_mode = static_cast<reflink_type>(3); }, true},
      {"hard and symbolic links",
       [](copy_options &o) { o.fixed.hard_link = o.fixed.symbolic_link = true; }, true},
      {"always clone, automatic holes",
       [](copy_options &o) { o.fixed.reflink_mode = REFLINK_ALWAYS; }, false},
      {"always clone, never holes",
       [](copy_options &o) {
         // Insisting on a clone is accepted only with the sparse mode that install fills in; this
         // row and the next show that asking explicitly for no holes or for holes is rejected.
         o.fixed.reflink_mode = REFLINK_ALWAYS;
         o.fixed.sparse_mode = SPARSE_NEVER;
       },
       true},
      {"always clone, always holes",
       [](copy_options &o) {
         o.fixed.reflink_mode = REFLINK_ALWAYS;
         o.fixed.sparse_mode = SPARSE_ALWAYS;
       },
       true},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    copy_options options = install_options();
    r.change(options);
    run_result result = run_in_child([&] { valid_options(&options); });
    if (r.aborts) {
      // The signal alone could come from some other abort, so the message is examined as well.
      EXPECT_EQ(result.signal, SIGABRT);
      EXPECT_TRUE(contains(result.err, "check")) << result.err;
    } else {
      EXPECT_EQ(result.status, 0) << result.err;
    }
  }
}

TEST(append_suffix_at_test, cuts_and_appends) {
  // The first 8 characters, "dir/name", are kept and ".c" is replaced. The result is heap memory
  // that the caller must free.
  char *text = append_suffix_at("dir/name.c", 8, ".orig");
  EXPECT_STREQ(text, "dir/name.orig");
  free(text);
  // With nothing kept, the result is the suffix alone.
  text = append_suffix_at("", 0, "~");
  EXPECT_STREQ(text, "~");
  free(text);
}

// The source has mode 0755 but the new file must have 0600: the source's permissions are not
// carried over, and group and others get no access.
TEST(copy_file_test, new_destination_is_a_private_regular_file) {
  temp_dir dir;
  write_file(dir / "src", "contents\n", 0755);
  copy_options options = install_options();
  options.verbose = true;
  run_result r = copy_one_in(dir.path, "src", "dst", options);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "'src' -> 'dst'\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(read_file(dir / "dst"), "contents\n");
  struct stat st = stat_path(dir / "dst");
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// The old destination is either removed, which verbose mode announces on a line of its own before
// the copy, or renamed to a backup, which is named at the end of the copy's line. The request sets
// relative to "dst", so these rows also cover copying through a directory descriptor, with the
// full name in the output and the backup in the same directory.
TEST(copy_file_test, replacing_an_existing_destination) {
  struct row {
    const char *name;
    backup_type backups;
    std::string out;
    const char *backup;  // the old file afterwards, or null
  };
  const row rows[] = {
      {"removed first", no_backups, "removed 'sub/dst'\n'src' -> 'sub/dst'\n", nullptr},
      {"simple backup", simple_backups, "'src' -> 'sub/dst' (backup: 'sub/dst~')\n", "dst~"},
      {"numbered backup", numbered_backups, "'src' -> 'sub/dst' (backup: 'sub/dst.~1~')\n",
       "dst.~1~"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    temp_dir dir;
    mkdir((dir / "sub").c_str(), 0755);
    write_file(dir / "src", "new");
    write_file(dir / "sub/dst", "old");
    copy_options options = install_options(r.backups);
    options.verbose = true;
    run_result result = copy_in(dir.path, {{"src", "sub/dst", "dst"}}, options);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, r.out);
    EXPECT_EQ(read_file(dir / "sub/dst"), "new");
    if (r.backup != nullptr) {
      EXPECT_EQ(read_file(dir / (std::string("sub/") + r.backup)), "old");
    }
  }
}

// Each refusal must come before any change on disk: one failed copy, the exact message, no verbose
// output, and the original files and links as they were. The rows cover identity of source and
// destination, directories, names that cannot be resolved or created, and backups whose name is
// that of the source.
TEST(copy_file_test, refusals_leave_everything_in_place) {
  struct row {
    const char *name;
    backup_type backups;
    const char *source;
    const char *destination;
    const char *message;  // after "program: "
  };
  // For the backup rows, a simple backup of "b" would rename it to "b~", which is the source, so
  // its data would be lost before being read. The existing-numbered type falls under the same rule
  // because no numbered backup of "b" is present, so it too would use "b~".
  const row rows[] = {
      {"onto itself", no_backups, "a", "a", "'a' and 'a' are the same file"},
      {"onto itself with backups", simple_backups, "a", "a", "'a' and 'a' are the same file"},
      {"through a link to the destination", no_backups, "link-to-a", "a",
       "'link-to-a' and 'a' are the same file"},
      {"through a link, with backups", numbered_backups, "link-to-a", "a",
       "'link-to-a' and 'a' are the same file"},
      {"source directory", no_backups, "d", "new", "omitting directory 'd'"},
      {"destination directory", no_backups, "a", "d",
       "cannot overwrite directory 'd' with non-directory"},
      {"dangling source", no_backups, "dangling", "new",
       "cannot stat 'dangling': No such file or directory"},
      {"destination behind a link loop", no_backups, "a", "loop/x",
       "cannot stat 'loop/x': Too many levels of symbolic links"},
      {"missing destination directory", no_backups, "a", "nodir/x",
       "cannot create regular file 'nodir/x': No such file or directory"},
      {"trailing slash", no_backups, "a", "new/",
       "cannot create regular file 'new/': Not a directory"},
      {"backup would replace the source", simple_backups, "b~", "b",
       "backing up 'b' might destroy source;  'b~' not copied"},
      {"existing-numbered backup would replace the source", numbered_existing_backups, "b~", "b",
       "backing up 'b' might destroy source;  'b~' not copied"},
      {"backup would replace the file a source link names", simple_backups, "link-to-b~", "b",
       "backing up 'b' might destroy source;  'link-to-b~' not copied"},
      {"a link onto itself", no_backups, "link-to-a", "link-to-a",
       "'link-to-a' and 'link-to-a' are the same file"},
      {"a link onto itself by another name", no_backups, "./link-to-a", "link-to-a",
       "'./link-to-a' and 'link-to-a' are the same file"},
      {"a link onto itself with backups", simple_backups, "link-to-a", "link-to-a",
       "'link-to-a' and 'link-to-a' are the same file"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    // A new directory for each row keeps the result of one refusal from influencing the next.
    temp_dir dir;
    write_file(dir / "a", "A");
    write_file(dir / "b", "B");
    write_file(dir / "b~", "B backup");
    mkdir((dir / "d").c_str(), 0755);
    ASSERT_EQ(symlink("a", (dir / "link-to-a").c_str()), 0);
    ASSERT_EQ(symlink("nowhere", (dir / "dangling").c_str()), 0);
    // A link that names itself makes any lookup through it fail with ELOOP, which gives the "Too
    // many levels" message.
    ASSERT_EQ(symlink("loop", (dir / "loop").c_str()), 0);
    ASSERT_EQ(symlink("b~", (dir / "link-to-b~").c_str()), 0);
    run_result result = copy_one_in(dir.path, r.source, r.destination, install_options(r.backups));
    EXPECT_EQ(result.status, 1);
    // The leading ": " anchors the message right after the program name, and the newline makes
    // sure nothing follows it on the line.
    EXPECT_TRUE(contains(result.err, std::string(": ") + r.message + "\n")) << result.err;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(read_file(dir / "a"), "A");
    EXPECT_EQ(read_file(dir / "b"), "B");
    EXPECT_EQ(read_file(dir / "b~"), "B backup");
    EXPECT_FALSE(path_exists(dir / "new"));
    // A backup made before the refusal would show here, or as "link-to-a~" below, in the rows that
    // copy a name onto itself.
    EXPECT_FALSE(path_exists(dir / "a~"));
    EXPECT_FALSE(path_exists(dir / "link-to-a~"));
    EXPECT_TRUE(S_ISLNK(stat_path(dir / "link-to-a").st_mode));
  }
}

// The counterpart of the refusal above: a numbered backup of "b" goes to "b.~1~", so the source
// "b~" is not touched and the copy may go ahead.
TEST(copy_file_test, numbered_backup_of_the_source_name_is_allowed) {
  temp_dir dir;
  write_file(dir / "b", "B");
  write_file(dir / "b~", "B backup");
  run_result r = copy_one_in(dir.path, "b~", "b", install_options(numbered_backups));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(dir / "b"), "B backup");
  EXPECT_EQ(read_file(dir / "b.~1~"), "B");
}

// Both names share one inode, yet this is not refused as the same file. The destination name is
// removed and a new file made, so the data survives under "a", whose link count falls from 2 to 1.
TEST(copy_file_test, hard_link_onto_its_twin_becomes_a_separate_file) {
  temp_dir dir;
  write_file(dir / "a", "shared");
  ASSERT_EQ(link((dir / "a").c_str(), (dir / "b").c_str()), 0);
  run_result r = copy_one_in(dir.path, "a", "b", install_options());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(dir / "b"), "shared");
  // Both files exist at this moment on one file system, so different inode numbers prove that they
  // are separate files.
  EXPECT_NE(stat_path(dir / "a").st_ino, stat_path(dir / "b").st_ino);
  EXPECT_EQ(stat_path(dir / "a").st_nlink, 1u);
}

// The link itself is removed or moved to the backup name, and a regular file takes its place. What
// the link names must stay as it was: a file keeps its contents, a missing target is not created,
// and a directory does not receive the copy.
TEST(copy_file_test, nothing_is_written_through_a_link_at_the_destination) {
  struct row {
    const char *name;
    backup_type backups;
    const char *link_target;
    const char *backup;  // where the link ends up, or null
  };
  const row rows[] = {
      {"link to a file, removed", no_backups, "precious", nullptr},
      {"link to a file, backed up", simple_backups, "precious", "dst~"},
      {"dangling link, removed", no_backups, "created-through-link", nullptr},
      {"dangling link, backed up", numbered_backups, "created-through-link", "dst.~1~"},
      {"link to a directory", no_backups, "d", nullptr},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    temp_dir dir;
    write_file(dir / "src", "new data");
    write_file(dir / "precious", "keep me");
    mkdir((dir / "d").c_str(), 0755);
    ASSERT_EQ(symlink(r.link_target, (dir / "dst").c_str()), 0);
    run_result result = copy_one_in(dir.path, "src", "dst", install_options(r.backups));
    EXPECT_EQ(result.status, 0) << result.err;
    struct stat st = stat_path(dir / "dst");
    // stat_path reports on a link itself, as the S_ISLNK expectations show, so this fails if the
    // link is still at the destination.
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(read_file(dir / "dst"), "new data");
    EXPECT_EQ(read_file(dir / "precious"), "keep me");
    EXPECT_FALSE(path_exists(dir / "created-through-link"));
    EXPECT_FALSE(path_exists(dir / "d/src"));
    if (r.backup != nullptr) {
      EXPECT_TRUE(S_ISLNK(stat_path(dir / r.backup).st_mode));
    }
  }
}

TEST(copy_file_test, sources_are_followed_and_special_files_read) {
  temp_dir dir;
  write_file(dir / "file", "via link");
  ASSERT_EQ(symlink("file", (dir / "link").c_str()), 0);
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  // More than the usual 64 KiB pipe capacity, so the data cannot pass in one go and the copy has
  // to keep reading until end of file.
  std::string fed(300000, 'f');
  // The writer needs its own process: opening a FIFO for writing blocks until a reader opens it,
  // which happens only once the copy starts.
  pid_t feeder = fork();
  if (feeder == 0) {
    int fd = open((dir / "fifo").c_str(), O_WRONLY);
    _exit(write_full_block(fd, fed.data(), fed.size()) == fed.size() ? 0 : 1);
  }
  run_result r = copy_in(
      dir.path,
      {{"link", "from-link", ""}, {"fifo", "from-fifo", ""}, {"/dev/null", "from-null", ""}},
      install_options());
  int status = 0;
  waitpid(feeder, &status, 0);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(dir / "from-link"), "via link");
  EXPECT_EQ(read_file(dir / "from-fifo"), fed);
  EXPECT_EQ(read_file(dir / "from-null"), "");
  // The type of the source is not reproduced: a link, a FIFO and a device each yield a regular
  // file.
  for (const char *name : {"from-link", "from-fifo", "from-null"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(S_ISREG(stat_path(dir / name).st_mode));
  }
}

TEST(copy_file_test, keeps_times_to_the_nanosecond) {
  temp_dir dir;
  write_file(dir / "src", "x");
  // Access time first, then modification time. The values differ so that swapping them would show,
  // and neither nanosecond part is a multiple of 1000, so rounding to microseconds would show too.
  // The access time is older than the modification time, so under relatime reading the source may
  // update it; the expected value is the one from before the data was read.
  const struct timespec times[2] = {{1000000000, 111111111}, {1200000000, 123456789}};
  ASSERT_EQ(utimensat(AT_FDCWD, (dir / "src").c_str(), times, 0), 0);
  copy_options options = install_options();
  options.keep_times = true;
  run_result r = copy_one_in(dir.path, "src", "dst", options);
  EXPECT_EQ(r.status, 0) << r.err;
  struct stat st = stat_path(dir / "dst");
  EXPECT_EQ(st.st_atim.tv_sec, 1000000000);
  EXPECT_EQ(st.st_atim.tv_nsec, 111111111);
  EXPECT_EQ(st.st_mtim.tv_sec, 1200000000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 123456789);
}

// Another process keeps renaming fresh files over the source while it is
// copied again and again. Each file carries its number as its data and as
// its modification time, so a copy that took the times of the file examined
// and the data of another shows; a source replaced between its examination
// and its open must be skipped instead. Every file stays linked under kept/
// so that no inode number is freed and given to a later file.
TEST(copy_file_test, source_replaced_before_its_open_is_skipped) {
  temp_dir dir;
  ASSERT_EQ(mkdir((dir / "kept").c_str(), 0755), 0);
  // File number 7 holds the text "7" and has modification time 1000000007, so subtracting this
  // base from a copy's time gives the number its data must show.
  const time_t first_time = 1000000000;
  // Puts file number in the source's place (without throwing: the racer is
  // a fork of the test).
  auto put_file = [&](long number) {
    std::string kept = dir / ("kept/" + std::to_string(number));
    std::string next = dir / "next";
    std::string text = std::to_string(number);
    const struct timespec times[2] = {{first_time + number, 0}, {first_time + number, 0}};
    int fd = open(kept.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    // The times are set after the write, because writing would move the modification time to the
    // present.
    bool made = fd >= 0 &&
                write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                futimens(fd, times) == 0;
    if (fd >= 0 && close(fd) != 0) {
      made = false;
    }
    // link cannot replace an existing name, so the new file is first linked as "next" and then
    // renamed over "src". The rename is atomic: the copying process finds either the old file or
    // the new one, and "src" is never missing.
    return made && link(kept.c_str(), next.c_str()) == 0 &&
           rename(next.c_str(), (dir / "src").c_str()) == 0;
  };
  // The source must exist before the first copy, so file 0 is put in place before the racer is
  // forked.
  ASSERT_TRUE(put_file(0));
  // Stops and reaps the racer however the test is left, including through a failed ASSERT. Being
  // declared after dir it is destroyed first, so the racer no longer creates files when the
  // directory goes away. The pid test matters because kill with -1 would signal every process it
  // is permitted to.
  struct racer {
    pid_t pid = -1;
    ~racer() {
      if (pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
      }
    }
  } racer;
  racer.pid = fork();
  ASSERT_GE(racer.pid, 0);
  if (racer.pid == 0) {
    for (long number = 1; number <= 20000; number++) {
      if (!put_file(number)) {
        _exit(1);
      }
    }
    // _exit skips destructors, so the racer does not clean up the directory the test is still
    // using.
    _exit(0);
  }
  copy_options options = install_options();
  options.keep_times = true;
  run_result r = run_in_child([&] {
    if (chdir(dir.path.c_str()) != 0) {
      _exit(100);
    }
    int skipped = 0;
    // Ends after 5000 copies or 20 skips, whichever comes first, so the length of the run is
    // bounded however the two processes are scheduled.
    for (int run = 0; run < 5000 && skipped < 20; run++) {
      // No set of created destinations is given, so each successful copy may replace the previous
      // "dst". The into_self pointer is null here, which copy_file must accept.
      if (!copy_file("src", "dst", AT_FDCWD, "dst", 0, &options, nullptr, nullptr)) {
        skipped++;
        continue;
      }
      struct stat st;
      std::string data = read_file("dst");
      // Data "7" under time 1000000008 gives "7" against "8": the contents of one file with the
      // times of its successor. A mismatch ends the child with status 1.
      if (stat("dst", &st) != 0 || data != std::to_string(st.st_mtim.tv_sec - first_time)) {
        fprintf(stderr, "data %s under the time of %ld\n", data.c_str(),
                static_cast<long>(st.st_mtim.tv_sec - first_time));
        _exit(1);
      }
    }
    _exit(0);
  });
  EXPECT_EQ(r.status, 0) << r.err;
  // Every failure is the skip.
  std::string line;
  // The captured messages are taken line by line, so an unrelated error hidden among the skips
  // also fails the test.
  for (char c : r.err) {
    if (c != '\n') {
      line += c;
      continue;
    }
    EXPECT_TRUE(contains(line, ": skipping file 'src', as it was replaced while being copied"))
        << line;
    line.clear();
  }
}

TEST(copy_file_test, standard_descriptors_are_never_taken) {
  temp_dir dir;
  write_file(dir / "src", "data");
  run_result r = run_in_child([&] {
    if (chdir(dir.path.c_str()) != 0) {
      _exit(100);
    }
    // Frees descriptor 0, which the next plain open would return, since open takes the lowest free
    // number.
    close(0);
    copy_options options = install_options();
    bool into_self;
    bool ok = copy_file("src", "dst", AT_FDCWD, "dst", 0, &options, &into_self, nullptr);
    // Status 1 means the copy failed, 2 that descriptor 0 is open afterwards, and 0 that it is
    // still closed, because F_GETFD fails on a closed descriptor.
    _exit(!ok ? 1 : fcntl(0, F_GETFD) != -1 ? 2 : 0);
  });
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(dir / "dst"), "data");
}

// Two sources are copied to the same name "t/f" in one run. The second is refused with no backups
// and with simple ones; with numbered backups it is allowed, because the first copy lives on as
// "t/f.~1~".
TEST(copy_file_test, just_created_destinations_are_not_overwritten) {
  struct row {
    const char *name;
    backup_type backups;
    int failures;
    const char *content;
  };
  const row rows[] = {
      {"no backups", no_backups, 1, "first"},
      {"simple backups", simple_backups, 1, "first"},
      {"numbered backups", numbered_backups, 0, "second"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    temp_dir dir;
    mkdir((dir / "a").c_str(), 0755);
    mkdir((dir / "b").c_str(), 0755);
    mkdir((dir / "t").c_str(), 0755);
    write_file(dir / "a/f", "first");
    write_file(dir / "b/f", "second");
    copy_options options = install_options(r.backups);
    create_destination_set(&options);
    // Both requests run in one child, so the set entry made by the first copy is there for the
    // second.
    run_result result = copy_in(dir.path, {{"a/f", "t/f", "f"}, {"b/f", "t/f", "f"}}, options);
    EXPECT_EQ(result.status, r.failures) << result.err;
    EXPECT_EQ(read_file(dir / "t/f"), r.content);
    if (r.failures != 0) {
      EXPECT_TRUE(contains(result.err, ": will not overwrite just-created 't/f' with 'b/f'\n"))
          << result.err;
    } else {
      EXPECT_EQ(read_file(dir / "t/f.~1~"), "first");
    }
    // The options are passed by value, but the copies share the pointer to the set; it is freed
    // once per row, here in the parent.
    free_file_set(options.created_destinations);
  }
}

// With no set in the options, a second copy to the same name replaces the first as it would any
// older file.
TEST(copy_file_test, single_destination_runs_without_the_set) {
  temp_dir dir;
  write_file(dir / "a", "first");
  write_file(dir / "b", "second");
  run_result r = copy_in(dir.path, {{"a", "t", ""}, {"b", "t", ""}}, install_options());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(dir / "t"), "second");
}

TEST(copy_file_test, link_recorded_by_this_run_is_neither_removed_nor_followed) {
  // A symbolic link that the set of this run holds at the destination name is
  // refused before anything is removed or written.
  temp_dir dir;
  write_file(dir / "src", "data");
  write_file(dir / "target", "keep");
  ASSERT_EQ(symlink("target", (dir / "l").c_str()), 0);
  copy_options options = install_options();
  create_destination_set(&options);
  // The entry pairs the destination name as copy_file will receive it with the identity of the
  // link itself, not that of "target".
  set_add_file(options.created_destinations, "l", stat_path(dir / "l"));
  run_result r = copy_one_in(dir.path, "src", "l", options);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.err, ": will not overwrite just-created 'l' with 'src'\n")) << r.err;
  EXPECT_TRUE(S_ISLNK(stat_path(dir / "l").st_mode));
  EXPECT_EQ(read_file(dir / "target"), "keep");
  free_file_set(options.created_destinations);
}

// Copies on tmpfs, where every path of the transfer is predictable.
class copy_on_tmpfs_test : public ::testing::Test {
 protected:
  scratch_mount mount;
  // Mounting needs root. The size is in KiB, so the file system holds 1 MiB, and the space tests
  // below choose their file sizes to fit that limit.
  void SetUp() override {
    REQUIRE_ROOT();
    mount_tmpfs(mount, 1024);
    REQUIRE_MOUNT(mount);
  }
  // An absolute name, for preparing and inspecting files from the test process, whose working
  // directory is not the mount. The copies themselves use names relative to it.
  std::string path(const std::string &name) const { return mount.path + "/" + name; }
};

TEST_F(copy_on_tmpfs_test, debug_report_follows_the_verbose_line) {
  write_file(path("src"), std::string(10000, 's'));
  write_file(path("dst"), "old");
  copy_options options = install_options();
  options.verbose = options.debug = true;
  run_result r = copy_one_in(mount.path, "src", "dst", options);
  EXPECT_EQ(r.status, 0) << r.err;
  // The order is fixed: removal, copy line, then the debug report.
  EXPECT_EQ(r.out,
            "removed 'dst'\n'src' -> 'dst'\n"
            "copy offload: yes, reflink: unsupported, sparse detection: no\n");
}

TEST_F(copy_on_tmpfs_test, running_out_of_space_restores_the_backup) {
  // 1 MiB of tmpfs: the old file fits, the new one does not. The source lies
  // on the same file system (the kernel copy fails) or on another (the write
  // fails).
  temp_dir outside;
  struct row {
    const char *name;
    std::string source;  // as given to the copy, relative to the mount
    std::string where;   // where the source is written
    size_t size;
    const char *message;
  };
  // In the first row source and copy need 600 KiB each, 1200 in all, which exceeds 1024. In the
  // second the source lies elsewhere, so the copy alone must be too big: 1536 KiB.
  const row rows[] = {
      {"kernel copy", "big", path("big"), 600 * 1024,
       ": error copying 'big' to 'dst': No space left on device\n"},
      {"buffered copy", outside / "big", outside / "big", 1536 * 1024,
       ": error writing 'dst': No space left on device\n"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    // The rows share one mount, so files left by the previous row are removed first; a leftover
    // 600 KiB source would change how much space is free. On the first pass the names do not exist
    // and the failures are ignored.
    unlink(path("dst").c_str());
    unlink(path("big").c_str());
    write_file(path("dst"), "old contents");
    write_file(r.where, std::string(r.size, 'N'));
    copy_options options = install_options(simple_backups);
    options.verbose = true;
    run_result result = copy_one_in(mount.path, r.source, "dst", options);
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(contains(result.err, r.message)) << result.err;
    // The copy's line appears although the copy fails later, and the "(unbackup)" line then
    // reports the backup being renamed back.
    EXPECT_EQ(result.out,
              "'" + r.source + "' -> 'dst' (backup: 'dst~')\n'dst~' -> 'dst' (unbackup)\n");
    // "old contents" has 12 characters. Testing the size first and comparing inside EXPECT_TRUE
    // avoids printing a large file if the partial copy were left here.
    EXPECT_EQ(stat_path(path("dst")).st_size, 12);
    EXPECT_TRUE(read_file(path("dst")) == "old contents");
    EXPECT_FALSE(path_exists(path("dst~")));
  }
}

TEST_F(copy_on_tmpfs_test, running_out_of_space_leaves_no_partial_file) {
  // Without a backup the old destination is gone; the new one, incomplete,
  // must not take its name.
  write_file(path("big"), std::string(600 * 1024, 'N'));
  write_file(path("dst"), "old contents");
  run_result r = copy_one_in(mount.path, "big", "dst", install_options());
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.err, ": error copying 'big' to 'dst': No space left on device\n"))
      << r.err;
  EXPECT_FALSE(path_exists(path("dst")));
}

TEST_F(copy_on_tmpfs_test, unopenable_source_restores_the_backup) {
  // A device node without a driver can be examined but not opened; by then
  // the old destination has been moved aside, and it must come back.
  ASSERT_EQ(mknod(path("nodev").c_str(), S_IFCHR | 0600, makedev(240, 77)), 0);
  write_file(path("dst"), "old");
  copy_options options = install_options(simple_backups);
  options.verbose = true;
  run_result r = copy_one_in(mount.path, "nodev", "dst", options);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.err, ": cannot open 'nodev' for reading: No such device or address\n"))
      << r.err;
  // The line about the backup comes before the failed open, so the old file really was moved aside
  // and then put back, rather than never touched.
  EXPECT_EQ(r.out, "'nodev' -> 'dst' (backup: 'dst~')\n'dst~' -> 'dst' (unbackup)\n");
  EXPECT_EQ(read_file(path("dst")), "old");
  EXPECT_FALSE(path_exists(path("dst~")));
}

}  // namespace
