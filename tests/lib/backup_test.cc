// Backup methods, suffixes, backup names in real directories, and the rename
// with flags.
#include "backup.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "diagnostics.h"
#include "support/cli.h"
#include "support/fixtures.h"
#include "unique_fd.h"

namespace {

// Fault injection at the renameat2 boundary: a hook that runs once just
// before the next rename (standing in for another process that creates a
// name between the listing and the rename), and a forced error (standing in
// for a kernel or file system without renameat2). The rename itself is the
// real system call.
std::function<void()> before_next_rename;
// Zero lets renames through to the system. Any other value fails every call until it is reset,
// unlike the hook, which is used up by one call.
int forced_rename_errno = 0;
// Counts entries into the replacement below, including calls that a forced error turns away, so a
// test can tell a single attempt from a rescan and retry.
int rename_calls = 0;

// Scope guard for the three globals above. The constructor clears just the counter, so it must be
// built before the call being counted. The destructor drops the hook and the forced error, which
// keeps them from leaking into the next row or test even when an ASSERT returns early. Build it
// after the objects a hook captures by reference: it is then destroyed first, and the hook never
// outlives them.
struct rename_faults {
  rename_faults() { rename_calls = 0; }
  ~rename_faults() {
    before_next_rename = nullptr;
    forced_rename_errno = 0;
  }
};

}  // namespace

// C linkage and the library function's own signature make calls from the linked-in backup code
// land here, which is why this definition sits outside the unnamed namespace. Programs started as
// separate executables, such as install, are not affected.
extern "C" int renameat2(int old_dir, const char *old_name, int new_dir, const char *new_name,
                         unsigned int flags) noexcept {
  ++rename_calls;
  if (before_next_rename) {
    // The hook is taken out of the global before it runs, so a rename made inside the hook would
    // not start it again. The explicit nullptr is needed because a moved-from std::function is
    // left in an unspecified state.
    std::function<void()> hook = std::move(before_next_rename);
    before_next_rename = nullptr;
    hook();
  }
  // Checked after the hook, so a test may combine both. The failure follows the system call
  // convention, -1 with errno set, and touches no file.
  if (forced_rename_errno != 0) {
    errno = forced_rename_errno;
    return -1;
  }
  // Calling renameat2 by name here would recurse into this function, so the request goes through
  // syscall, which itself sets errno and returns -1 on failure.
  return static_cast<int>(syscall(SYS_renameat2, old_dir, old_name, new_dir, new_name, flags));
}

namespace {

// Sets or unsets an environment variable for one scope.
struct scoped_env {
  std::string name;
  // Tells a variable that was unset from one that was set to the empty string; old is empty in
  // both cases, but they are restored differently.
  bool had = false;
  std::string old;
  // A null value unsets the variable, while "" sets it to empty. The current text is copied before
  // the change because setenv and unsetenv may invalidate the pointer getenv returned.
  scoped_env(const char *variable, const char *value) : name(variable) {
    if (const char *current = getenv(variable)) {
      had = true;
      old = current;
    }
    if (value != nullptr) {
      setenv(variable, value, 1);
    } else {
      unsetenv(variable);
    }
  }
  ~scoped_env() {
    if (had) {
      setenv(name.c_str(), old.c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }
};

// A fresh directory with a descriptor on it.
struct backup_dir {
  // Must stay ahead of fd: members are initialized in declaration order and fd's initializer reads
  // dir.path. Destruction runs the other way, so the descriptor goes before the directory object.
  temp_dir dir;
  unique_fd fd{open(dir.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  std::string operator/(const std::string &name) const { return dir / name; }
};

// Calls make_backup and returns the name, or "error: <errno name>".
std::string backup_of(int dir_fd, const std::string &name, backup_type method) {
  // Cleared so that a null result without an errno shows up as an odd error name in the comparison
  // rather than as a leftover from an earlier call.
  errno = 0;
  char *made = make_backup(dir_fd, name.c_str(), method);
  if (made == nullptr) {
    return std::string("error: ") + strerrorname_np(errno);
  }
  std::string result = made;
  // The returned name is heap memory that the caller owns, so it is copied into a string before
  // being released.
  free(made);
  return result;
}

// An abbreviation is accepted when the words it could stand for agree on one method: "ne" can only
// be "never", "nu" only "numbered". A lone "n" fits words of different methods and is covered by
// the failure test below. The variable is unset so that the option word alone decides.
TEST(select_backup_type_test, maps_keywords_and_abbreviations) {
  scoped_env unset("VERSION_CONTROL", nullptr);
  const struct {
    const char *word;
    backup_type method;
  } rows[] = {
      {"none", no_backups},
      {"off", no_backups},
      {"simple", simple_backups},
      {"never", simple_backups},
      {"existing", numbered_existing_backups},
      {"nil", numbered_existing_backups},
      {"numbered", numbered_backups},
      {"t", numbered_backups},
      {"s", simple_backups},
      {"si", simple_backups},
      {"ne", simple_backups},
      {"e", numbered_existing_backups},
      {"ex", numbered_existing_backups},
      {"nu", numbered_backups},
      {"o", no_backups},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.word);
    EXPECT_EQ(select_backup_type("backup type", row.word), row.method);
  }
}

// Three levels are tried in order: option, environment, built-in default. An empty string counts
// as absent at either level, so an empty option with VERSION_CONTROL=t gives numbered backups, and
// an empty variable gives the existing method.
TEST(select_backup_type_test, the_option_wins_over_version_control_which_wins_over_the_default) {
  {
    scoped_env unset("VERSION_CONTROL", nullptr);
    EXPECT_EQ(select_backup_type("backup type", nullptr), numbered_existing_backups);
    EXPECT_EQ(select_backup_type("backup type", ""), numbered_existing_backups);
  }
  {
    scoped_env empty("VERSION_CONTROL", "");
    EXPECT_EQ(select_backup_type("backup type", nullptr), numbered_existing_backups);
  }
  {
    scoped_env numbered("VERSION_CONTROL", "t");
    EXPECT_EQ(select_backup_type("backup type", nullptr), numbered_backups);
    EXPECT_EQ(select_backup_type("backup type", ""), numbered_backups);
    EXPECT_EQ(select_backup_type("backup type", "simple"), simple_backups);
  }
  {
    // A bad environment value does not matter when the option names a method.
    scoped_env bogus("VERSION_CONTROL", "bogus");
    EXPECT_EQ(select_backup_type("backup type", "off"), no_backups);
  }
}

// A bad word ends the process, so each row runs in a child. The child can also change the
// environment without scoped_env, since nothing it sets reaches the test process.
TEST(select_backup_type_test, bad_words_end_the_program_with_the_listing) {
  const char *listing =
      "Valid arguments are:\n"
      "  - 'none', 'off'\n"
      "  - 'simple', 'never'\n"
      "  - 'existing', 'nil'\n"
      "  - 'numbered', 't'\n"
      "Try 'backup_test --help' for more information.\n";
  const struct {
    const char *name;
    // A null or empty control hands the decision to the environment. The "unknown option" row
    // pairs a bad option with a valid variable to show that a bad option is reported and not
    // skipped in favour of the variable.
    const char *control;
    const char *environment;
    // The quoted text after "for" names the source of the bad word: the first argument of
    // select_backup_type for an option, $VERSION_CONTROL for the environment.
    const char *diagnostic;
  } rows[] = {
      {"ambiguous option", "n", nullptr, "backup_test: ambiguous argument 'n' for 'backup type'\n"},
      {"unknown option", "x", "t", "backup_test: invalid argument 'x' for 'backup type'\n"},
      {"unknown environment value", nullptr, "bogus",
       "backup_test: invalid argument 'bogus' for '$VERSION_CONTROL'\n"},
      {"ambiguous environment value", "", "n",
       "backup_test: ambiguous argument 'n' for '$VERSION_CONTROL'\n"},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    run_result result = run_in_child([&] {
      // The remembered name supplies both the diagnostic's prefix and the program named in the
      // "Try" line of the listing.
      remember_program_name("backup_test");
      if (row.environment != nullptr) {
        setenv("VERSION_CONTROL", row.environment, 1);
      } else {
        unsetenv("VERSION_CONTROL");
      }
      select_backup_type("backup type", row.control);
      // Reached only if select_backup_type comes back. The check for empty standard output then
      // fails, so the two together prove that the call does not return.
      printf("returned\n");
    });
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, std::string(row.diagnostic) + listing);
  }
}

TEST(choose_backup_suffix_test, accepts_only_non_empty_single_components) {
  const struct {
    const char *name;
    const char *argument;     // nullptr: no -S
    const char *environment;  // nullptr: SIMPLE_BACKUP_SUFFIX unset
    const char *expected;
  } rows[] = {
      {"default", nullptr, nullptr, "~"},
      {"environment", nullptr, ".bak", ".bak"},
      {"option wins", ".orig", ".bak", ".orig"},
      {"empty option ignores environment", "", ".bak", "~"},
      {"empty environment", nullptr, "", "~"},
      {"inner slash", "a/b", nullptr, "~"},
      {"leading slash", "/x", nullptr, "~"},
      {"only a slash", "/", nullptr, "~"},
      {"trailing slashes accepted", "x//", nullptr, "x//"},
      {"slash in environment", nullptr, "a/b", "~"},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    scoped_env env("SIMPLE_BACKUP_SUFFIX", row.environment);
    choose_backup_suffix(row.argument);
    // Stops the test here on null, before the string comparison.
    ASSERT_NE(backup_suffix, nullptr);
    EXPECT_STREQ(backup_suffix, row.expected);
  }
  // An accepted suffix is the caller's own text, kept for the whole run.
  static const char orig[] = ".orig";
  choose_backup_suffix(orig);
  // Compares the pointers, not the characters, so a private copy of the suffix would fail. The
  // array is static because backup_suffix goes on pointing at it after this test ends.
  EXPECT_EQ(backup_suffix, orig);
}

// A numbered backup gets the highest number present plus one, whatever the listing order: 7, 123,
// 45 and 122 lead to 124. Gaps are not filled. A name counts only if it is the exact base, ".~",
// digits without a leading zero, and "~".
TEST(make_backup_test, names_backups_after_what_the_directory_holds) {
  // Too large for any built-in integer, so the number has to be increased as decimal text. The
  // final 99 makes the carry cross two digits: ...7899 becomes ...7900.
  const std::string forty = "1234567890123456789012345678901234567899";
  // Each digit carries, so the result grows by one place: a 1 followed by forty zeros.
  const std::string forty_nines(40, '9');
  const struct {
    const char *name;
    std::vector<std::string> present;
    backup_type method;
    std::string expected;
  } rows[] = {
      {"first numbered", {}, numbered_backups, "f.~1~"},
      {"after the highest", {"f.~1~", "f.~2~"}, numbered_backups, "f.~3~"},
      {"one more digit", {"f.~9~"}, numbered_backups, "f.~10~"},
      {"past a carry", {"f.~99~", "f.~100~"}, numbered_backups, "f.~101~"},
      {"nines to a power of ten", {"f.~999~"}, numbered_backups, "f.~1000~"},
      {"order does not matter",
       {"f.~7~", "f.~123~", "f.~45~", "f.~122~"},
       numbered_backups,
       "f.~124~"},
      {"forty digits",
       {"f.~" + forty + "~", "f.~5~"},
       numbered_backups,
       "f.~1234567890123456789012345678901234567900~"},
      {"forty nines",
       {"f.~" + forty_nines + "~"},
       numbered_backups,
       "f.~1" + std::string(40, '0') + "~"},
      {"look-alikes are not backups",
       {"f.~0~", "f.~01~", "f.~1x~", "f.~1~x", "ff.~3~", "f.~~", "f.~3", "g.~5~", "f~.~2~", ".~4~"},
       numbered_backups,
       "f.~1~"},
      {"numbered leaves a simple backup alone", {"f~"}, numbered_backups, "f.~1~"},
      {"existing without numbered backups", {}, numbered_existing_backups, "f~"},
      {"existing replaces a simple backup", {"f~"}, numbered_existing_backups, "f~"},
      {"existing with numbered backups", {"f.~4~", "f~"}, numbered_existing_backups, "f.~5~"},
      {"simple ignores numbered backups", {"f.~4~"}, simple_backups, "f~"},
      {"simple replaces a simple backup", {"f~"}, simple_backups, "f~"},
  };
  // The suffix is global state that outlasts a test, so each test that depends on it sets its own
  // instead of inheriting the last one chosen.
  choose_backup_suffix("~");
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    backup_dir dir;
    write_file(dir / "f", "old");
    for (const std::string &entry : row.present) {
      // Each file holds its own name, so an entry that was overwritten or swapped with another is
      // noticed below.
      write_file(dir / entry, "kept " + entry);
    }
    ASSERT_EQ(backup_of(dir.fd.get(), "f", row.method), row.expected);
    EXPECT_FALSE(path_exists(dir / "f"));
    EXPECT_EQ(read_file(dir / row.expected), "old");
    for (const std::string &entry : row.present) {
      // The expected name may itself be among the present entries, as with "f~" under a simple
      // backup. That one has been replaced by "old", so it is left out of the check for untouched
      // files.
      if (entry != row.expected) {
        EXPECT_EQ(read_file(dir / entry), "kept " + entry) << entry;
      }
    }
  }
}

// The backup is made beside the file, and the returned name keeps the caller's spelling of the
// directory part. Numbers come from that directory's listing, so sub/f.~2~ leads to sub/f.~3~.
TEST(make_backup_test, keeps_the_directory_part_of_the_name) {
  choose_backup_suffix(".orig");
  backup_dir dir;
  ASSERT_EQ(mkdir((dir / "sub").c_str(), 0755), 0);
  write_file(dir / "sub/f", "one");
  write_file(dir / "sub/f.~2~", "two");
  EXPECT_EQ(backup_of(dir.fd.get(), "sub/f", numbered_backups), "sub/f.~3~");
  EXPECT_EQ(read_file(dir / "sub/f.~3~"), "one");

  // An absolute name relative to the working directory marker.
  write_file(dir / "sub/f", "again");
  // The call above has just created f.~3~, so the existing method finds numbered backups and goes
  // on to 4 instead of using ".orig".
  EXPECT_EQ(backup_of(AT_FDCWD, dir / "sub/f", numbered_existing_backups), dir / "sub/f.~4~");
  write_file(dir / "sub/g", "simple");
  // The doubled slash inside the path survives in the returned name, unlike the trailing slashes
  // in the directory case below.
  EXPECT_EQ(backup_of(AT_FDCWD, dir / "sub//g", simple_backups), dir / "sub//g.orig");
  EXPECT_EQ(read_file(dir / "sub/g.orig"), "simple");

  // Trailing slashes of a directory are dropped from the backup name.
  ASSERT_EQ(mkdir((dir / "d").c_str(), 0755), 0);
  write_file(dir / "d/inside", "x");
  EXPECT_EQ(backup_of(dir.fd.get(), "d//", numbered_backups), "d.~1~");
  EXPECT_EQ(read_file(dir / "d.~1~/inside"), "x");
}

TEST(make_backup_test, takes_the_suffix_from_the_environment_when_none_was_chosen) {
  scoped_env env("SIMPLE_BACKUP_SUFFIX", ".bak");
  // Null means that no suffix has been chosen yet. Earlier tests leave one behind, and with it in
  // place make_backup would have no reason to consult the environment.
  backup_suffix = nullptr;
  backup_dir dir;
  write_file(dir / "f", "old");
  EXPECT_EQ(backup_of(dir.fd.get(), "f", simple_backups), "f.bak");
  EXPECT_STREQ(backup_suffix, ".bak");
}

TEST(make_backup_test, finds_the_highest_version_among_many_thousand_entries) {
  choose_backup_suffix("~");
  backup_dir dir;
  // One entry in fifty is a numbered backup of f: i = 0 gives 1 and i = 19950 gives 400, with 49
  // unrelated names between neighbours.
  for (int i = 0; i < 20000; ++i) {
    std::string name = "other" + std::to_string(i);
    if (i % 50 == 0) {
      name = "f.~" + std::to_string(i / 50 + 1) + "~";  // f.~1~ ... f.~400~
    }
    int fd = openat(dir.fd.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << name;
    // Closed at once, since keeping 20000 files open would run into the usual descriptor limit.
    close(fd);
  }
  write_file(dir / "f", "old");
  // The trailing x disqualifies this name despite its huge number, so the next backup is still
  // 401.
  write_file(dir / "f.~98765432109876543210~x", "not a backup");
  EXPECT_EQ(backup_of(dir.fd.get(), "f", numbered_existing_backups), "f.~401~");
  // Now a genuine backup name. Its twenty-digit number is above the largest unsigned 64-bit value,
  // so a fixed-width counter would overflow here.
  write_file(dir / "f.~98765432109876543210~", "big");
  // The previous call renamed f away, so it has to be created again before the second backup.
  write_file(dir / "f", "newer");
  EXPECT_EQ(backup_of(dir.fd.get(), "f", numbered_backups), "f.~98765432109876543211~");
  EXPECT_EQ(read_file(dir / "f.~98765432109876543211~"), "newer");
}

TEST(make_backup_test, shortens_names_too_long_for_the_file_system) {
  // The test directory's file system allows 255 bytes a name; candidates
  // longer than 254 are cut down to the base and "~".
  backup_dir dir;
  // The lengths in the table hold only for this limit, so the test stops if the file system has
  // another.
  ASSERT_EQ(fpathconf(dir.fd.get(), _PC_NAME_MAX), 255);
  // Worked lengths: 250 plus the four bytes of ".~1~" is 254 and fits, while 251 plus four is 255
  // and is cut to the base and "~". Going from ".~9~" to ".~10~" on a 250-byte base also reaches
  // 255 and is cut, but ".~11~" to ".~12~" stays at 255, since a name of that length is already
  // there. With ".orig", 249 plus five fits and 251 plus five does not.
  const struct {
    const char *name;
    size_t base_length;
    const char *present_extension;  // nullptr: no other entry
    backup_type method;
    const char *suffix;
    std::string expected_extension;  // appended to the base as kept
    size_t kept;                     // characters of the base kept
  } rows[] = {
      {"fits", 250, nullptr, numbered_backups, "~", ".~1~", 250},
      {"new numbered too long", 251, nullptr, numbered_backups, "~", "~", 251},
      {"base itself at the limit", 255, nullptr, numbered_backups, "~", "~", 253},
      {"one more digit too long", 250, ".~9~", numbered_backups, "~", "~", 250},
      {"same number of digits is not checked", 250, ".~11~", numbered_backups, "~", ".~12~", 250},
      {"existing falls back to a suffix that is too long", 251, nullptr, numbered_existing_backups,
       ".orig", "~", 251},
      {"existing with a suffix that fits", 249, nullptr, numbered_existing_backups, ".orig",
       ".orig", 249},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    choose_backup_suffix(row.suffix);
    backup_dir scratch;
    std::string base(row.base_length, 'b');
    write_file(scratch / base, "old");
    if (row.present_extension != nullptr) {
      write_file(scratch / (base + row.present_extension), "kept");
    }
    std::string expected = base.substr(0, row.kept) + row.expected_extension;
    EXPECT_EQ(backup_of(scratch.fd.get(), base, row.method), expected);
    EXPECT_EQ(read_file(scratch / expected), "old");
  }
}

// The 255-byte name's backup is cut to 253 bytes and "~". A simple backup
// (existing method, no numbered backup yet) replaces an older one of that
// name, a numbered one never does, and neither moves onto the file to spare.
TEST(make_backup_test, a_shortened_name_spares_only_the_given_file) {
  backup_dir dir;
  ASSERT_EQ(fpathconf(dir.fd.get(), _PC_NAME_MAX), 255);
  choose_backup_suffix("~");
  std::string base(255, 'b');
  std::string shortened = base.substr(0, 253) + "~";
  // Of the four combinations, just one may succeed: the existing method with nothing to spare. The
  // others must return null with EEXIST and leave both files as they were.
  for (backup_type method : {numbered_existing_backups, numbered_backups}) {
    for (bool spare_it : {false, true}) {
      SCOPED_TRACE(std::to_string(method) + (spare_it ? " spared" : ""));
      write_file(dir / base, "old");
      write_file(dir / shortened, "older");
      // Taken anew on each pass, after the files are written: the successful first pass moves
      // another file to the shortened name, so an earlier stat result would describe the wrong
      // one.
      struct stat spare = stat_path(dir / shortened);
      bool spared = false;
      errno = 0;
      char *made =
          make_backup(dir.fd.get(), base.c_str(), method, spare_it ? &spare : nullptr, &spared);
      // Saved at once, because the checks that follow may change errno.
      int error_number = errno;
      // EEXIST alone is ambiguous here, as the numbered method gives it for any taken name. The
      // flag tells a refusal made for the spared file from an ordinary collision.
      EXPECT_EQ(spared, spare_it);
      if (method == numbered_existing_backups && !spare_it) {
        ASSERT_NE(made, nullptr);
        EXPECT_EQ(made, shortened);
        EXPECT_EQ(read_file(dir / shortened), "old");
        EXPECT_FALSE(path_exists(dir / base));
      } else {
        EXPECT_EQ(made, nullptr);
        EXPECT_EQ(error_number, EEXIST);
        EXPECT_EQ(read_file(dir / base), "old");
        EXPECT_EQ(read_file(dir / shortened), "older");
      }
      // Runs on the failing paths too, where made is null and free does nothing.
      free(made);
    }
  }
}

// Through install: the second backup of a long name replaces the first, and
// a source that is the shortened backup name is refused, not destroyed.
TEST(make_backup_test, install_with_shortened_backup_names) {
  temp_dir dir;
  std::string base(255, 'b');
  std::string shortened = base.substr(0, 253) + "~";
  write_file(dir / "src", "new");
  write_file(dir / base, "first");
  run_options options;
  options.cwd = dir.path;
  options.argv0 = "install";
  // The operands are bare names, so they resolve in options.cwd; argv0 fixes the "install:" prefix
  // expected in the refusal below.
  run_result first = run_program(install_program(), {"--backup=existing", "src", base}, options);
  EXPECT_EQ(first.status, 0) << first.err;
  write_file(dir / base, "second");
  run_result second = run_program(install_program(), {"--backup=existing", "src", base}, options);
  EXPECT_EQ(second.status, 0) << second.err;
  // The first run left "first" under this name. Finding "second" shows that the older backup was
  // replaced and that no further name was made up.
  EXPECT_EQ(read_file(dir / shortened), "second");
  EXPECT_EQ(read_file(dir / base), "new");

  // The source is now the very name that the backup of base would be moved onto. The run must stop
  // before either file changes, which the two reads at the end confirm.
  run_result refused =
      run_program(install_program(), {"--backup=existing", shortened, base}, options);
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "install: backing up '" + base + "' might destroy source;  '" + shortened +
                             "' not copied\n");
  EXPECT_EQ(read_file(dir / shortened), "second");
  EXPECT_EQ(read_file(dir / base), "new");
}

TEST(make_backup_test, fails_without_losing_the_file) {
  backup_dir dir;
  // 251 bytes plus ".~1~" is 255, one over the 254 allowed for a candidate, so the name is cut to
  // the base and "~", which the next file already occupies.
  std::string base(251, 'b');
  write_file(dir / base, "old");
  write_file(dir / (base + "~"), "taken");
  // With ".orig" this makes 257 bytes, beyond the 255 that the file system accepts.
  const std::string long_simple(252, 's');
  write_file(dir / long_simple, "simple");
  const struct {
    const char *name;
    std::string file;
    backup_type method;
    const char *suffix;
    const char *result;
    // One attempt in each row shows that the failure is passed on without a retry.
    int renames;
  } rows[] = {
      // The shortened name is taken: no-replace refuses it, and no rescan
      // can help.
      {"shortened name taken", base, numbered_backups, "~", "error: EEXIST", 1},
      // A simple backup name is never shortened.
      {"simple name too long", long_simple, simple_backups, ".orig", "error: ENAMETOOLONG", 1},
      {"missing file numbered", "missing", numbered_backups, "~", "error: ENOENT", 1},
      {"missing file simple", "missing", simple_backups, "~", "error: ENOENT", 1},
      {"missing directory", "nodir/f", numbered_backups, "~", "error: ENOENT", 1},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    choose_backup_suffix(row.suffix);
    // Built inside the loop so that the count starts from zero for each row.
    rename_faults faults;
    EXPECT_EQ(backup_of(dir.fd.get(), row.file, row.method), row.result);
    EXPECT_EQ(rename_calls, row.renames);
  }
  // One directory can serve all the rows because none of them may change it; a file lost in any
  // row is caught here.
  EXPECT_EQ(read_file(dir / base), "old");
  EXPECT_EQ(read_file(dir / (base + "~")), "taken");
  EXPECT_EQ(read_file(dir / long_simple), "simple");
}

// Losing the race costs one extra rename. With f.~1~ present the first candidate is f.~2~, which
// the hook creates just in time; the rename fails, the new listing shows 2 as the highest, and the
// second attempt takes f.~3~. The rescan starts from the listing, not from the failed number, so a
// newly arrived f.~9~ leads to f.~10~.
TEST(make_backup_test, rescans_when_a_numbered_backup_appears_meanwhile) {
  choose_backup_suffix("~");
  const struct {
    const char *name;
    backup_type method;
    std::vector<std::string> present;
    std::vector<std::string> appearing;  // created just before the first rename
    const char *expected;
    int renames;
  } rows[] = {
      {"numbered", numbered_backups, {"f.~1~"}, {"f.~2~"}, "f.~3~", 2},
      {"first numbered", numbered_backups, {}, {"f.~1~", "f.~9~"}, "f.~10~", 2},
      {"existing", numbered_existing_backups, {"f.~8~"}, {"f.~9~"}, "f.~10~", 2},
      // A simple backup replaces whatever appeared under its name.
      {"existing turned simple", numbered_existing_backups, {}, {"f~"}, "f~", 1},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    backup_dir dir;
    write_file(dir / "f", "old");
    for (const std::string &entry : row.present) {
      write_file(dir / entry, "kept");
    }
    rename_faults faults;
    // Fires on the first rename alone, so the retry meets a directory that no longer changes. It
    // holds references to dir and row, both of which outlive faults.
    before_next_rename = [&] {
      for (const std::string &entry : row.appearing) {
        write_file(dir / entry, "other process");
      }
    };
    EXPECT_EQ(backup_of(dir.fd.get(), "f", row.method), row.expected);
    EXPECT_EQ(rename_calls, row.renames);
    EXPECT_EQ(read_file(dir / row.expected), "old");
  }
}

TEST(make_backup_test, gives_up_when_the_taken_name_is_not_listed) {
  // The system refuses a name that no listing shows as a backup of the file
  // (on a case-insensitive file system "F.~1~" is taken by "f.~1~"). A
  // rescan yields the same candidate, so trying again would never end.
  choose_backup_suffix("~");
  backup_dir dir;
  write_file(dir / "F", "old");
  write_file(dir / "f.~1~", "lower case");
  rename_faults faults;
  // Stays in force for every call, so a second attempt would also fail and raise the count to 2.
  // The expected count of 1 shows that an unchanged candidate ends the search.
  forced_rename_errno = EEXIST;
  EXPECT_EQ(backup_of(dir.fd.get(), "F", numbered_backups), "error: EEXIST");
  EXPECT_EQ(rename_calls, 1);
  EXPECT_EQ(read_file(dir / "F"), "old");
}

TEST(make_backup_test, works_in_a_directory_that_cannot_be_listed) {
  // A write-and-search-only directory: no numbered backups are seen, the
  // rename goes relative to the given descriptor, and a taken numbered name
  // is a plain failure.
  REQUIRE_ROOT();
  backup_dir dir;
  ASSERT_EQ(mkdir((dir / "sub").c_str(), 0755), 0);
  std::string base(251, 'b');
  for (const char *name : {"f", "f.~1~", "g"}) {
    write_file(dir / (std::string("sub/") + name), name);
  }
  write_file(dir / ("sub/" + base), "long");
  unprivileged_user user = unprivileged();
  // Ownership goes to the unprivileged user so that the owner bits set next apply to it: 0300
  // permits creating and renaming entries but not reading the listing.
  ASSERT_EQ(chown((dir / "sub").c_str(), user.uid, user.gid), 0);
  ASSERT_EQ(chmod((dir / "sub").c_str(), 0300), 0);

  // Privileges are dropped in the child alone, so the parent can still change the mode and read
  // the results. The descriptor was opened beforehand and is used by the child as it is.
  run_result result = run_in_child([&] {
    if (!become_unprivileged()) {
      printf("cannot drop privileges\n");
      return;
    }
    choose_backup_suffix("~");
    int fd = dir.fd.get();
    // The existing f.~1~ cannot be seen, so 1 is tried and refused. For the same reason the next
    // call finds no numbered backup and turns to f~. For g the number 1 really is free, and the
    // 251-byte name is shortened as it would be in a listable directory.
    printf("%s\n", backup_of(fd, "sub/f", numbered_backups).c_str());
    printf("%s\n", backup_of(fd, "sub/f", numbered_existing_backups).c_str());
    printf("%s\n", backup_of(fd, "sub/g", numbered_backups).c_str());
    printf("%s\n", backup_of(fd, "sub/" + base, numbered_backups).c_str());
  });
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "error: EEXIST\nsub/f~\nsub/g.~1~\nsub/" + base + "~\n");
  EXPECT_EQ(result.err, "");
  chmod((dir / "sub").c_str(), 0755);
  EXPECT_EQ(read_file(dir / "sub/f~"), "f");
  EXPECT_EQ(read_file(dir / "sub/f.~1~"), "f.~1~");
}

TEST(rename_with_flags_test, no_replace_never_clobbers) {
  backup_dir dir;
  write_file(dir / "a", "a");
  write_file(dir / "b", "b");
  int fd = dir.fd.get();
  errno = 0;
  EXPECT_EQ(rename_with_flags(fd, "a", fd, "b", RENAME_NOREPLACE), -1);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(read_file(dir / "b"), "b");
  EXPECT_EQ(rename_with_flags(fd, "a", fd, "c", RENAME_NOREPLACE), 0);
  // Without the flag the same kind of rename replaces b, which shows that the refusal above came
  // from the flag and not from the target.
  EXPECT_EQ(rename_with_flags(fd, "c", fd, "b", 0), 0);
  EXPECT_EQ(read_file(dir / "b"), "a");
  EXPECT_FALSE(path_exists(dir / "c"));
}

// With the forced error in place no renameat2 call can succeed, so a row that expects 0 passes
// only if the rename is carried out by other means. The results still have to match the system's:
// no-replace refuses even a dangling link, so the check must not follow links, and trailing
// slashes demand a directory. An exchange has no substitute and gives EOPNOTSUPP whichever error
// was forced.
TEST(rename_with_flags_test, emulates_what_the_system_lacks) {
  const struct {
    const char *name;
    const char *source;
    const char *target;
    unsigned int flags;
    int error;  // 0: the rename happens
  } rows[] = {
      {"no-replace onto a file", "file", "other", RENAME_NOREPLACE, EEXIST},
      {"no-replace onto a dangling link", "file", "dangling", RENAME_NOREPLACE, EEXIST},
      {"no-replace onto nothing", "file", "new", RENAME_NOREPLACE, 0},
      {"no-replace below a file", "file", "other/x", RENAME_NOREPLACE, ENOTDIR},
      {"plain replace", "file", "other", 0, 0},
      {"other flags", "file", "new", RENAME_EXCHANGE, EOPNOTSUPP},
      {"file to a new name with slash", "file", "new/", RENAME_NOREPLACE, ENOENT},
      {"directory to a new name with slash", "dir/", "new/", RENAME_NOREPLACE, 0},
      {"directory to a new name without slash", "dir/", "new", 0, 0},
      {"file onto a directory with slash", "file", "emptydir/", 0, EISDIR},
      {"directory onto a file", "dir/", "other", 0, ENOTDIR},
      {"directory onto an empty directory", "dir", "emptydir/", 0, 0},
      {"file with slash", "file/", "new", 0, ENOTDIR},
      {"missing source with slash", "missing/", "new", 0, ENOENT},
  };
  // Each of these three answers must be taken as "not supported here" and lead to the same outcome
  // for the same row.
  for (int lacking : {ENOSYS, EINVAL, EOPNOTSUPP}) {
    for (const auto &row : rows) {
      SCOPED_TRACE(std::string(row.name) + " / " + strerrorname_np(lacking));
      // Successful rows move or replace entries, so each combination gets its own tree.
      backup_dir dir;
      write_file(dir / "file", "file");
      write_file(dir / "other", "other");
      ASSERT_EQ(mkdir((dir / "dir").c_str(), 0755), 0);
      write_file(dir / "dir/inner", "inner");
      ASSERT_EQ(mkdir((dir / "emptydir").c_str(), 0755), 0);
      ASSERT_EQ(symlink("nowhere", (dir / "dangling").c_str()), 0);

      rename_faults faults;
      forced_rename_errno = lacking;
      errno = 0;
      int result = rename_with_flags(dir.fd.get(), row.source, dir.fd.get(), row.target, row.flags);
      if (row.error == 0) {
        EXPECT_EQ(result, 0) << strerrorname_np(errno);
        std::string source(row.source);
        // "dir/" becomes "dir", so the check that the source is gone looks at the entry itself,
        // without the directory lookup that a trailing slash asks for.
        while (source.back() == '/') {
          source.pop_back();
        }
        EXPECT_FALSE(path_exists(dir / source));
        EXPECT_TRUE(path_exists(dir / row.target));
      } else {
        EXPECT_EQ(result, -1);
        // Compared by name so that a mismatch prints, say, ENOTDIR against EISDIR instead of two
        // numbers.
        EXPECT_STREQ(strerrorname_np(errno), strerrorname_np(row.error));
        // A refused rename must leave both regular files with their contents, whichever of them
        // the row named.
        EXPECT_EQ(read_file(dir / "file"), "file");
        EXPECT_EQ(read_file(dir / "other"), "other");
      }
    }
  }
}

}  // namespace
