/*
 * Checks on a real file system how directory paths are walked, made and given their final owner
 * and mode. Each test works inside a fresh scratch directory. It sets up a savewd, passes a
 * writable copy of the name to create_ancestors or create_dir_path, then uses savewd_restore and
 * savewd_finish to get back and clean up. Make and announce callbacks share one recorder, so a
 * test can compare the exact requests with the resulting directories. Cases that need another
 * user, a forced program name or captured diagnostics run in a child process, and
 * set_dir_owner_mode is tested directly on descriptors.
 */
#include "dir_path.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "support/cli.h"
#include "support/fixtures.h"

namespace {

// As with chown, an id of -1 means that the owner or group is left as it is.
constexpr uid_t keep_uid = static_cast<uid_t>(-1);
constexpr gid_t keep_gid = static_cast<gid_t>(-1);

// Every test runs inside a fresh directory with a file-creation mask of 0,
// as install does, and gets its working directory back afterwards.
struct dir_path_scratch : ::testing::Test {
  temp_dir dir;
  // Opened while the members are initialised, before SetUp changes directory, so it still refers
  // to the directory the test program started in.
  int start_fd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // With no mask, a mode passed to mkdir arrives unreduced, which lets the tests compare modes
  // exactly. The previous mask is kept for TearDown.
  mode_t old_mask = umask(0);
  void SetUp() override { ASSERT_EQ(chdir(dir.path.c_str()), 0); }
  // Runs before the members are destroyed, so the process has already left the scratch directory
  // when dir goes away.
  void TearDown() override {
    umask(old_mask);
    if (fchdir(start_fd) != 0) {
      // Carrying on would run later tests from the wrong directory, where their relative names
      // would touch unrelated files.
      abort();
    }
    close(start_fd);
  }
  // Drops the file type bits and keeps the permissions plus the set-id and sticky bits, so results
  // compare directly with octal modes such as 02755.
  mode_t mode_of(const std::string &name) { return stat_path(dir / name).st_mode & 07777; }
};

struct create_ancestors_test : dir_path_scratch {};
struct create_dir_path_test : dir_path_scratch {};
struct set_dir_owner_mode_test : dir_path_scratch {};

// Records what the callbacks were asked to do. They get it as their const
// context; what they record is mutable.
struct recorder {
  mutable std::string calls;      // "full|component;" for each make_dir
  mutable std::string announced;  // "name;" for each announce
  std::string refuse;             // a component that make_dir fails with EACCES
  // Runs only after a successful mkdir, while the new directory's parent is still the working
  // directory. Tests use it to alter the directory before it is entered.
  std::function<void(const char *)> after_make;
};

// The request is logged before anything can fail, so refused components and ones that already
// exist also appear in calls. An existing directory comes back as -1 with EEXIST from mkdir, and
// the walk is expected to cope with that.
int record_make(char const *full, char const *component, const void *context) {
  auto *r = static_cast<const recorder *>(context);
  r->calls += std::string(full) + "|" + component + ";";
  if (r->refuse == component) {
    errno = EACCES;
    return -1;
  }
  // Only the single component is used, because the walk has already entered its parent. The full
  // name serves for the log alone.
  int result = mkdir(component, 0755);
  if (result == 0 && r->after_make) {
    r->after_make(component);
  }
  return result;
}

void record_announce(char const *name, const void *context) {
  static_cast<const recorder *>(context)->announced += std::string(name) + ";";
}

// Compares device and inode numbers instead of names, so a symbolic link or a different spelling
// on the way does not matter. A failed stat on either side yields false.
bool in_dir(const std::string &path) {
  struct stat here, there;
  return stat(".", &here) == 0 && stat(path.c_str(), &there) == 0 && here.st_dev == there.st_dev &&
         here.st_ino == there.st_ino;
}

TEST_F(create_ancestors_test, walks_the_name_one_component_at_a_time) {
  struct row {
    const char *name;
    const char *path;
    // Offset of the last component within the name, or -1 on failure. For "m//n///o//" the "o"
    // stands at index 7; a name with one component gives 0.
    ptrdiff_t result;
    const char *calls;
    const char *ends_in;  // working directory afterwards, relative to the test's
    // On success the text is unchanged. On failure it stays cut after the ancestor that failed, so
    // "f/x/y" becomes "f" and a caller can name the culprit.
    const char *left;     // the name as the call leaves it
    int error_number;
  };
  // Rows run in order in the same directory: "existing ancestors" depends on a/b from the first
  // row, and its calls show that make_dir is asked even for directories that exist.
  static const row rows[] = {
      {"three components", "a/b/c", 4, "a|a;a/b|b;", "a/b", "a/b/c", 0},
      {"runs of slashes", "m//n///o//", 7, "m|m;m//n|n;", "m/n", "m//n///o//", 0},
      {"dot components are skipped", "./p/./q/r", 8, "./p|p;./p/./q|q;", "p/q", "./p/./q/r", 0},
      {"dot-dot is entered, not made", "s/../t/u", 7, "s|s;s/../t|t;", "t", "s/../t/u", 0},
      {"existing ancestors", "a/b/z", 4, "a|a;a/b|b;", "a/b", "a/b/z", 0},
      {"one component", "leaf", 0, "", ".", "leaf", 0},
      {"one component with trailing slashes", "leaf//", 0, "", ".", "leaf//", 0},
      {"empty", "", 0, "", ".", "", 0},
      {"ancestor is a file", "f/x/y", -1, "f|f;", ".", "f", ENOTDIR},
      {"refused ancestor keeps its error", "w/deny/y", -1, "w|w;w/deny|deny;", "w", "w/deny",
       EACCES},
  };
  // Needed by the "f/x/y" row, where mkdir reports that f exists and the attempt to enter it then
  // fails with ENOTDIR.
  write_file(dir / "f", "x");
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    // Starts each row from the scratch directory even if an earlier row failed to get back there.
    ASSERT_EQ(chdir(dir.path.c_str()), 0);
    recorder rec;
    rec.refuse = "deny";
    savewd wd;
    savewd_init(&wd);
    std::string name = r.path;
    errno = 0;
    ptrdiff_t result = create_ancestors(name.data(), &wd, record_make, &rec);
    // errno means something only after a failure, so successful rows compare as 0.
    int error_number = result < 0 ? errno : 0;
    EXPECT_EQ(result, r.result);
    EXPECT_EQ(error_number, r.error_number) << strerror(error_number);
    EXPECT_EQ(rec.calls, r.calls);
    EXPECT_STREQ(name.c_str(), r.left);
    // Checked before the restore, since the walk leaves the process in the last ancestor it
    // entered. For "w/deny/y" that is w, because deny was refused.
    EXPECT_TRUE(in_dir(dir / r.ends_in));
    EXPECT_EQ(savewd_restore(&wd, 0), 0);
    EXPECT_TRUE(in_dir(dir.path));
    savewd_finish(&wd);
  }
  EXPECT_EQ(mode_of("a"), 0755u);
  // create_ancestors stops short of the last component, so c is not made.
  EXPECT_FALSE(path_exists(dir / "a/b/c"));
  // In "s/../t/u" the walk really goes into s and back out, so t ends up beside s and not below
  // it.
  EXPECT_FALSE(path_exists(dir / "s/t"));
  EXPECT_TRUE(path_exists(dir / "t"));
}

TEST_F(create_ancestors_test, walks_an_absolute_name_from_its_first_component) {
  recorder rec;
  savewd wd;
  savewd_init(&wd);
  std::string name = dir / "abs/x";
  ptrdiff_t result = create_ancestors(name.data(), &wd, record_make, &rec);
  // The last component is the single character "x", so its offset is one less than the length.
  EXPECT_EQ(result, static_cast<ptrdiff_t>(name.size() - 1));
  EXPECT_TRUE(in_dir(dir / "abs"));
  // The first component carries the leading slash; existing ancestors are
  // asked for too.
  std::string top = dir.path.substr(0, dir.path.find('/', 1));
  // If the scratch path were /tmp/abc, top would be "/tmp" and the log would begin with
  // "/tmp|/tmp;", which is 2 * 4 + 2 = 10 characters.
  EXPECT_EQ(rec.calls.substr(0, 2 * top.size() + 2), top + "|" + top + ";");
  EXPECT_NE(rec.calls.find("|abs;"), std::string::npos);
  savewd_restore(&wd, 0);
  savewd_finish(&wd);
}

// An ancestor that this run made and that is then replaced by a symbolic
// link is not entered: nothing is created where the link points.
TEST_F(create_ancestors_test, never_follows_a_link_in_place_of_a_made_directory) {
  ASSERT_EQ(mkdir((dir / "elsewhere").c_str(), 0755), 0);
  recorder rec;
  // Swaps the directory for a link in the gap between making it and entering it. The relative
  // names work because the callback runs in the parent directory.
  rec.after_make = [&](const char *component) {
    if (strcmp(component, "made") == 0) {
      rmdir(component);
      ASSERT_EQ(symlink((dir / "elsewhere").c_str(), component), 0);
    }
  };
  savewd wd;
  savewd_init(&wd);
  std::string name = "made/x/y";
  EXPECT_EQ(create_ancestors(name.data(), &wd, record_make, &rec), -1);
  // The return value alone would not show whether x had been made through the link before the
  // failure.
  EXPECT_FALSE(path_exists(dir / "elsewhere/x"));
  savewd_restore(&wd, 0);
  savewd_finish(&wd);
}

TEST_F(create_dir_path_test, gives_exact_modes) {
  struct row {
    const char *name;
    const char *path;
    mode_t existing;  // 0: the leaf does not exist
    mode_t mode;
    // Selects which bits of mode are applied. Bits outside it keep what the directory has: 01755
    // with mode 0700 and mask 0777 becomes 01700.
    mode_t mode_bits;
    mode_t expected;
    // The announcement is expected only for a leaf that the call itself makes, not for one whose
    // mode is merely adjusted.
    bool announced;
  };
  static const row rows[] = {
      {"new leaf", "n1/leaf", 0, 0700, 07777, 0700, true},
      {"new leaf, wide mode", "n2/leaf", 0, 0777, 07777, 0777, true},
      {"existing leaf widened", "e1", 0700, 0755, 07777, 0755, false},
      {"existing leaf narrowed", "e2", 0755, 0700, 07777, 0700, false},
      {"bits outside the mask are kept", "e3", 01755, 0700, 0777, 01700, false},
      {"sticky bit", "n3", 0, 01777, 07777, 01777, true},
      {"set-group-id kept by the mask", "sg/keeps", 0, 0755, 01777, 02755, true},
      {"set-group-id cleared by the mask", "sg/loses", 0, 0755, 07777, 0755, true},
      {"existing set-group-id cleared", "sg/old", 02700, 0755, 07777, 0755, false},
      {"dot and dot-dot", "dd/./x/../leaf", 0, 0750, 07777, 0750, true},
  };
  ASSERT_EQ(mkdir((dir / "sg").c_str(), 0755), 0);
  // Set by chmod because mkdir need not honour the set-group-id bit. New directories below sg then
  // inherit it, which gives the "sg/" rows a bit to keep or clear.
  ASSERT_EQ(chmod((dir / "sg").c_str(), 02755), 0);
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    std::string leaf_name = r.path;
    if (r.existing != 0) {
      ASSERT_EQ(mkdir(r.path, 0700), 0);
      // The leaf is made first and given its starting mode separately, so special bits such as
      // 01000 and 02000 are really present.
      ASSERT_EQ(chmod(r.path, r.existing), 0);
    }
    recorder rec;
    savewd wd;
    savewd_init(&wd);
    std::string name = r.path;
    EXPECT_TRUE(create_dir_path(name.data(), &wd, record_make, &rec, record_announce,
                                {r.mode, r.mode_bits, keep_uid, keep_gid}));
    EXPECT_EQ(savewd_restore(&wd, 0), 0);
    savewd_finish(&wd);
    // The walk may cut the text while it works, but the caller must get the whole name back.
    EXPECT_EQ(name, r.path);
    EXPECT_EQ(mode_of(r.path), r.expected);
    EXPECT_EQ(rec.announced, r.announced ? std::string(r.path) + ";" : "");
  }
  // Ancestors get 0755 from the make-ancestor action and nothing else.
  EXPECT_EQ(mode_of("n1"), 0755u);
  // x has to exist before ".." can lead out of it, so it is made as an ancestor although the leaf
  // lands in dd.
  EXPECT_EQ(mode_of("dd/x"), 0755u);
  EXPECT_TRUE(path_exists(dir / "dd/leaf"));
}

TEST_F(create_dir_path_test, sets_owner_and_group_of_the_last_directory_only) {
  // Giving a directory to another user needs root.
  REQUIRE_ROOT();
  unprivileged_user user = unprivileged();
  ASSERT_EQ(mkdir("existing", 0755), 0);
  for (const char *path : {"o/p", "existing"}) {
    SCOPED_TRACE(path);
    recorder rec;
    savewd wd;
    savewd_init(&wd);
    std::string name = path;
    EXPECT_TRUE(create_dir_path(name.data(), &wd, record_make, &rec, record_announce,
                                {0750, 07777, user.uid, user.gid}));
    savewd_restore(&wd, 0);
    savewd_finish(&wd);
    struct stat st = stat_path(dir / path);
    EXPECT_EQ(st.st_uid, user.uid);
    EXPECT_EQ(st.st_gid, user.gid);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
  }
  // Only the last component changes owner.
  EXPECT_EQ(stat_path(dir / "o").st_uid, 0u);
  EXPECT_EQ(mode_of("o"), 0755u);
}

// A path far longer than the path limit, relative and absolute: every step
// is one short component.
TEST_F(create_dir_path_test, makes_paths_beyond_the_path_limit) {
  std::string relative;
  // Builds 500 components of nine characters joined by 499 slashes, 4999 characters in all. A
  // single system call given the whole name would fail with ENAMETOOLONG.
  for (int i = 0; i < 500; i++) {
    relative += (i ? "/" : "") + std::string(9, 'd');
  }
  ASSERT_GT(relative.size(), 4096u);
  for (const std::string &path : {relative, dir.path + "/abs/" + relative}) {
    recorder rec;
    savewd wd;
    savewd_init(&wd);
    std::string name = path;
    EXPECT_TRUE(create_dir_path(name.data(), &wd, record_make, &rec, record_announce,
                                {0700, 07777, keep_uid, keep_gid}));
    // The way back must also work from hundreds of levels down, or the second path would start in
    // the wrong place.
    EXPECT_EQ(savewd_restore(&wd, 0), 0);
    savewd_finish(&wd);
    EXPECT_TRUE(in_dir(dir.path));
    EXPECT_EQ(rec.announced, path + ";");
  }
  // The result is too deep to stat by name, so it is followed one openat at a time, first from the
  // scratch directory and then from abs.
  for (const char *top : {".", "abs"}) {
    int fd = open(top, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int i = 0; i < 500; i++) {
      int next = openat(fd, "ddddddddd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ASSERT_GE(next, 0) << "depth " << i;
      // Closing each parent as soon as its child is open keeps the number of descriptors small
      // over 500 levels.
      close(fd);
      fd = next;
    }
    struct stat st;
    fstat(fd, &st);
    close(fd);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
  }
}

// Diagnostics, captured from a child (as nobody where a permission must be
// missing). Each row sets up its own names below the test directory.
TEST_F(create_dir_path_test, reports_failures) {
  // Root is needed to own rootdir, which the unprivileged rows must not be able to change, and to
  // switch user in the child.
  REQUIRE_ROOT();
  write_file(dir / "file", "x");
  ASSERT_EQ(mkdir((dir / "rootdir").c_str(), 0755), 0);
  struct row {
    const char *name;
    const char *path;
    bool as_nobody;
    // Asks for owner 0, which also changes the wording of the diagnostic to mention the owner.
    bool with_owner;
    const char *err;
  };
  static const row rows[] = {
      {"leaf is a file", "file", false, false,
       "install: cannot create directory 'file': File exists\n"},
      {"ancestor is a file", "file/x/y", false, false,
       "install: cannot create directory 'file': Not a directory\n"},
      {"cannot make the leaf", "rootdir/new", true, false,
       "install: cannot create directory 'rootdir/new': Permission denied\n"},
      {"cannot make an ancestor", "rootdir/new/leaf", true, false,
       "install: cannot create directory 'rootdir/new': Permission denied\n"},
      {"cannot change the mode", "rootdir", true, false,
       "install: cannot change permissions of 'rootdir': Operation not permitted\n"},
      {"cannot change the owner", "rootdir", true, true,
       "install: cannot change owner and permissions of 'rootdir': Operation not permitted\n"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    run_result result = run_in_child([&] {
      // Fixes the prefix of the diagnostics, which would otherwise be the name of the test
      // program.
      program_invocation_name = const_cast<char *>("install");
      if (r.as_nobody) {
        CHILD_CHECK(become_unprivileged());
      }
      recorder rec;
      savewd wd;
      savewd_init(&wd);
      std::string name = r.path;
      bool ok = create_dir_path(name.data(), &wd, record_make, &rec, record_announce,
                                {0700, 07777, r.with_owner ? 0 : keep_uid, keep_gid});
      CHILD_CHECK(!ok);
      CHILD_CHECK(rec.announced.empty());
      // Unlike create_ancestors, create_dir_path must give back the full name even when it fails,
      // although the diagnostic may name just an ancestor.
      CHILD_CHECK(name == r.path);
    });
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, r.err);
    // A refused change must leave the directory's mode as it was.
    EXPECT_EQ(mode_of("rootdir"), 0755u);
  }
}

// A last directory that its user may neither read nor search is adjusted
// through a path-only descriptor: one made with a mode for the group alone,
// and an existing one without any permission. An ancestor just made that
// its user may search but not read is entered all the same.
TEST_F(create_dir_path_test, adjusts_a_directory_its_user_cannot_read) {
  REQUIRE_ROOT();
  unprivileged_user user = unprivileged();
  // Lets the unprivileged user create entries in the scratch directory.
  ASSERT_EQ(chown(dir.path.c_str(), user.uid, user.gid), 0);
  // Mode 0 stops its owner from opening it for reading, yet as owner that user may still change
  // its mode.
  ASSERT_EQ(mkdir("closed", 0), 0);
  ASSERT_EQ(chown("closed", user.uid, user.gid), 0);
  run_result result = run_as_unprivileged([&] {
    program_invocation_name = const_cast<char *>("install");
    struct row {
      const char *path;
      mode_t mode;
      gid_t group;
    };
    // The row with an ancestor comes last because nothing restores the working directory between
    // rows; a relative name after it could start from inside search-only.
    for (const row &r : {row{"made", 0070, user.gid}, row{"closed", 0755, keep_gid},
                         row{"search-only/leaf", 0750, keep_gid}}) {
      recorder rec;
      // 0311 gives the owner write and search permission but no read permission, so an ordinary
      // read-only open of the new ancestor fails.
      rec.after_make = [](const char *component) { chmod(component, 0311); };
      savewd wd;
      savewd_init(&wd);
      std::string name = r.path;
      CHILD_CHECK(create_dir_path(name.data(), &wd, record_make, &rec, record_announce,
                                  {r.mode, 07777, keep_uid, r.group}));
      savewd_finish(&wd);
    }
  });
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(mode_of("made"), 0070u);
  EXPECT_EQ(mode_of("closed"), 0755u);
  // Adjusting the leaf must not touch the mode of its ancestor.
  EXPECT_EQ(mode_of("search-only"), 0311u);
  EXPECT_EQ(mode_of("search-only/leaf"), 0750u);
}

// A saver that could not save the start refuses relative names at once but
// still serves absolute ones.
TEST_F(create_dir_path_test, serves_only_absolute_names_after_the_saver_failed) {
  run_result result = run_in_child([&] {
    program_invocation_name = const_cast<char *>("install");
    savewd wd;
    savewd_init(&wd);
    // The failed state and its error are set by hand, so no real failure to save the directory is
    // needed. The stored EACCES is what the diagnostic then reports.
    wd.state = wd_failed;
    wd.val.error_number = EACCES;
    recorder rec;
    std::string relative = "rel/x";
    CHILD_CHECK(!create_dir_path(relative.data(), &wd, record_make, &rec, record_announce,
                                 {0755, 07777, keep_uid, keep_gid}));
    std::string absolute = dir / "abs";
    CHILD_CHECK(create_dir_path(absolute.data(), &wd, record_make, &rec, record_announce,
                                {0755, 07777, keep_uid, keep_gid}));
  });
  EXPECT_EQ(result.status, 0) << result.err;
  // The whole relative name is reported, not just its first component, and the absolute call adds
  // no output.
  EXPECT_EQ(result.err, "install: cannot create directory 'rel/x': Permission denied\n");
  EXPECT_FALSE(path_exists(dir / "rel"));
  EXPECT_TRUE(path_exists(dir / "abs"));
}

TEST_F(set_dir_owner_mode_test, closes_the_descriptor_and_checks_it) {
  ASSERT_EQ(mkdir("d", 0700), 0);
  write_file(dir / "f", "x");
  struct row {
    const char *name;
    const char *path;
    bool through_fd;
    mode_t mode;
    mode_t mode_bits;
    int result;
    int error_number;
    mode_t expected;  // mode of d afterwards
  };
  // The rows build on each other. The first leaves d at 0751; the second replaces only the 0070
  // bits, giving 0701 | 0070 = 0771; the failing rows must leave that value alone.
  static const row rows[] = {
      {"through the descriptor", "d", true, 0751, 07777, 0, 0, 0751},
      {"only bits in the mask", "d", true, 0070, 0070, 0, 0, 0771},
      {"file through the descriptor", "f", true, 0755, 07777, -1, ENOTDIR, 0771},
      // Without a descriptor nothing is looked up by name.
      {"no descriptor", "d", false, 0705, 07777, -1, EBADF, 0771},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    int fd = r.through_fd ? open(r.path, O_RDONLY | O_CLOEXEC) : -1;
    errno = 0;
    int result = set_dir_owner_mode(fd, {r.mode, r.mode_bits, keep_uid, keep_gid});
    int error_number = result == 0 ? 0 : errno;
    EXPECT_EQ(result, r.result);
    EXPECT_EQ(error_number, r.error_number);
    if (fd >= 0) {
      // set_dir_owner_mode takes over the descriptor and closes it on failure too, as the ENOTDIR
      // row shows, so callers must not use or close it afterwards.
      EXPECT_LT(fcntl(fd, F_GETFD), 0) << "descriptor left open";
    }
    EXPECT_EQ(mode_of("d"), r.expected);
  }
}

}  // namespace
