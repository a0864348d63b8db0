// Root installing into a directory that an unprivileged user owns, while that
// user races it: after an up-to-date compare and after -d has made a
// directory, the steps act on the file compared and on the directory made,
// whatever the user puts under their names meanwhile.
//
// Each window is held open by strace, which delays the first system call
// on the watched name after it returned; the racer runs (as nobody) while
// that call is held, and a run counts only when the racer was done before
// install went on.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "install_run.h"
#include "support/held_window.h"

namespace {

// Runs install with args in cwd, holding the first call of syscall on the
// name watched for delay_ms after it returned; racer runs while it is held.
held_run race_held_call(const std::string &cwd, const std::vector<std::string> &args,
                        const std::string &watched, const std::string &syscall, int delay_ms,
                        const std::function<void()> &racer) {
  run_options o;
  o.cwd = cwd;
  return run_holding(install_program(), args, o, {syscall, watched, delay_ms, 1}, racer);
}

// fs.protected_hardlinks off while the holder lives, then as it was. The
// setting is the machine's: hold it only around the racer.
struct hardlinks_unprotected {
  static constexpr const char *path = "/proc/sys/fs/protected_hardlinks";
  std::string old;
  bool ok = false;
  hardlinks_unprotected() {
    FILE *f = fopen(path, "r");
    char value[16] = "";
    if (f == nullptr || fgets(value, sizeof value, f) == nullptr) {
      if (f) {
        fclose(f);
      }
      return;
    }
    fclose(f);
    old = value;
    ok = write("0\n");
  }
  ~hardlinks_unprotected() {
    if (ok) {
      write(old);
    }
  }
  static bool write(const std::string &value) {
    FILE *f = fopen(path, "w");
    if (f == nullptr) {
      return false;
    }
    bool written = fputs(value.c_str(), f) >= 0;
    return fclose(f) == 0 && written;
  }
  hardlinks_unprotected(const hardlinks_unprotected &) = delete;
  hardlinks_unprotected &operator=(const hardlinks_unprotected &) = delete;
};

struct adversary_dirs_test : install_run {
  unprivileged_user nobody{};

  void SetUp() override {
    REQUIRE_ROOT();
    REQUIRE_STRACE();
    nobody = unprivileged();
    write_file(at("src"), std::string(3 * 4096, 'L'));
  }

  // An up-to-date copy of src as p/dst: root's, with mode.
  void up_to_date_copy(const std::string &p, mode_t mode) {
    write_file(p + "/dst", read_file(at("src")), mode);
    ASSERT_EQ(chmod((p + "/dst").c_str(), mode), 0);
  }

  // attempt(number, delay_ms) with windows of 0.5, 2 and 8 seconds until the
  // racer was done within one.
  held_run until_held(const std::function<held_run(int, int)> &attempt) {
    held_run r = hold_until_done(attempt);
    EXPECT_TRUE(r.reached) << "the held call was never made: " << r.result.err;
    EXPECT_TRUE(r.held) << "the racer never finished within the window";
    return r;
  }
};

// While the destination is compared, nobody renames its own file over it:
// the owner and mode that follow go to the file compared, and nobody's file
// stays nobody's.
TEST_F(adversary_dirs_test, a_file_renamed_over_the_compared_destination_stays_the_users) {
  std::string p;
  held_run r = until_held([&](int number, int delay_ms) {
    p = users_dir(number);
    up_to_date_copy(p, 0755);
    return race_held_call(p, {"-C", "-o", "0", "-g", "0", "-m", "755", "../src", "dst"}, "dst",
                          "read", delay_ms,
                          [&] { as_nobody(p, "echo ATTACKER > x && mv -f x dst"); });
  });
  EXPECT_FALSE(r.hung);
  EXPECT_EQ(r.result.status, 0) << r.result.err;
  EXPECT_EQ(r.result.err, "");
  struct stat st = stat_path(p + "/dst");
  EXPECT_EQ(st.st_uid, nobody.uid);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(read_file(p + "/dst"), "ATTACKER\n");
}

// While the destination is compared, nobody puts a hard link to a secret of
// root's in its place: the secret keeps its mode.
TEST_F(adversary_dirs_test, a_hard_link_swapped_in_during_the_compare_keeps_its_mode) {
  if (!hardlinks_unprotected::write(read_file("/proc/sys/fs/protected_hardlinks"))) {
    GTEST_SKIP() << "fs.protected_hardlinks cannot be changed here";
  }
  ASSERT_EQ(mkdir(at("vault").c_str(), 0711), 0);
  std::string secret = at("vault/secret");
  write_file(secret, "secret\n", 0600);
  std::string p;
  held_run r = until_held([&](int number, int delay_ms) {
    p = users_dir(number);
    up_to_date_copy(p, 0644);
    return race_held_call(p, {"-C", "-m", "644", "../src", "dst"}, "dst", "read", delay_ms, [&] {
      hardlinks_unprotected unprotected;
      EXPECT_TRUE(unprotected.ok);
      as_nobody(p, "ln ../vault/secret y && mv -f y dst");
    });
  });
  EXPECT_FALSE(r.hung);
  EXPECT_EQ(r.result.status, 0) << r.result.err;
  struct stat st = stat_path(secret);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_nlink, 2u) << "the link was not made";
}

// Between the look at the destination's name and its open, nobody puts a
// FIFO there: install neither waits for a writer nor takes it as up to
// date, and copies.
TEST_F(adversary_dirs_test, a_fifo_swapped_in_before_the_compare_is_replaced_without_waiting) {
  std::string p;
  held_run r = until_held([&](int number, int delay_ms) {
    p = users_dir(number);
    up_to_date_copy(p, 0644);
    return race_held_call(p, {"-C", "-m", "644", "../src", "dst"}, "dst", "newfstatat", delay_ms,
                          [&] { as_nobody(p, "mkfifo fifo && mv -f fifo dst"); });
  });
  EXPECT_FALSE(r.hung) << "install waited on the FIFO";
  EXPECT_EQ(r.result.status, 0) << r.result.err;
  struct stat st = stat_path(p + "/dst");
  ASSERT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(read_file(p + "/dst"), read_file(at("src")));
}

// Between -d's mkdir of the last component and its open, nobody puts a
// symbolic link to its own directory there: the operand fails, and neither
// the link nor its target gets root's ownership or the mode.
TEST_F(adversary_dirs_test, a_link_in_place_of_the_directory_just_made_fails_the_operand) {
  std::string p;
  held_run r = until_held([&](int number, int delay_ms) {
    p = users_dir(number);
    std::string target = p + "/target";
    EXPECT_EQ(mkdir(target.c_str(), 0700), 0);
    EXPECT_EQ(chown(target.c_str(), nobody.uid, nobody.gid), 0);
    return race_held_call(p, {"-d", "-o", "0", "-g", "0", "-m", "755", "leaf"}, "leaf", "mkdir",
                          delay_ms, [&] { as_nobody(p, "rmdir leaf && ln -s target leaf"); });
  });
  EXPECT_FALSE(r.hung);
  EXPECT_EQ(r.result.status, 1);
  EXPECT_EQ(r.result.err, std::string(install_program()) +
                              ": cannot change owner and permissions of 'leaf': Not a directory\n");
  struct stat link = stat_path(p + "/leaf");
  EXPECT_TRUE(S_ISLNK(link.st_mode));
  EXPECT_EQ(link.st_uid, nobody.uid);
  struct stat target = stat_path(p + "/target");
  EXPECT_EQ(target.st_uid, nobody.uid);
  EXPECT_EQ(target.st_mode & 07777, 0700u);
}

}  // namespace
