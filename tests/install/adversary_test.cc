// Root installing into a directory that an unprivileged user owns: the
// user races install with its own files and gains nothing. And the signal
// rules of a new file's life: what a caught signal leaves, what the strip
// program inherits, what an ignored signal does.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "install_run.h"
#include "processes.h"
#include "support/held_window.h"

namespace {

const std::string attacker_bytes = "ATTACKER\n";

// Runs body over and over in a child with the unprivileged user's ids until
// stop_child.
pid_t start_attacker(const std::function<void()> &body) {
  return start_repeating(body, become_unprivileged);
}

// Waits until path exists (at most about five seconds).
bool wait_for(const std::string &path) {
  for (int i = 0; i < 5000; i++) {
    if (path_exists(path)) {
      return true;
    }
    usleep(1000);
  }
  return false;
}

// Every regular file under dir (at any depth) that root owns with a set-id
// bit and that holds the attacker's bytes: what the attacker must never get.
std::vector<std::string> planted_set_id_files(const std::string &dir) {
  std::vector<std::string> found;
  for (const std::string &name : names_in(dir)) {
    std::string path = dir + "/" + name;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      std::vector<std::string> deeper = planted_set_id_files(path);
      found.insert(found.end(), deeper.begin(), deeper.end());
    } else if (S_ISREG(st.st_mode) && st.st_uid == 0 && (st.st_mode & (S_ISUID | S_ISGID)) != 0 &&
               read_file(path) == attacker_bytes) {
      found.push_back(path);
    }
  }
  return found;
}

// What other users can reach of dir: every entry must be no set-id file,
// and a directory must be root's and closed to others.
void expect_nothing_reachable_is_set_id(const std::string &dir) {
  for (const std::string &name : names_in(dir)) {
    struct stat st = stat_path(dir + "/" + name);
    SCOPED_TRACE(name);
    if (S_ISDIR(st.st_mode)) {
      EXPECT_EQ(st.st_uid, 0u);
      EXPECT_EQ(st.st_mode & 077, 0u);
    } else {
      EXPECT_EQ(st.st_mode & (S_ISUID | S_ISGID), 0u);
    }
  }
}

struct adversary_test : install_sources {
  std::string shared;  // the attacker's directory
  void SetUp() override {
    install_sources::SetUp();
    shared = at("p");
    mkdir(shared.c_str(), 0755);
    if (running_as_root()) {
      ASSERT_EQ(chown(shared.c_str(), unprivileged().uid, unprivileged().gid), 0);
    }
  }

  // The attacker's own file, renamed over name in the shared directory.
  void plant(const std::string &name) {
    std::string mine = shared + "/.mine";
    write_file(mine, attacker_bytes, 0755);
    rename(mine.c_str(), (shared + "/" + name).c_str());
  }
};

// While the strip program runs, the attacker renames its own file over the
// destination and over every other name install made in its directory, and
// tries to plant it inside what it finds there.
TEST_F(adversary_test, a_file_renamed_in_during_the_strip_gets_nothing) {
  REQUIRE_ROOT();
  const std::string started = at("started");
  std::string slow = write_script("slow", ": > '" + started + "'; sleep 0.3\n");
  for (const char *atomic : {"", "--atomic"}) {
    SCOPED_TRACE(atomic);
    for (int run = 0; run < 2; run++) {
      run_command({"rm", "-rf", shared + "/dst", started});
      if (run == 1) {
        write_file(shared + "/dst", "old\n", 0644);
      }
      // Once the strip program runs, once over each name: a later rename
      // would hide what install did with the planted file.
      pid_t attacker = start_attacker([&] {
        if (!path_exists(started)) {
          return;
        }
        plant("dst");
        for (const std::string &name : names_in(shared)) {
          if (name != "dst" && name != ".mine") {
            plant(name);
            plant(name + "/dst");
          }
        }
        _exit(0);
      });
      std::vector<std::string> args = {
          "-s",           "--strip-program=" + slow, "-o", "0", "-g", "0", "-m", "4755", "a",
          shared + "/dst"};
      if (*atomic != '\0') {
        args.insert(args.begin(), atomic);
      }
      run_result r = install(args);
      stop_child(attacker);
      EXPECT_TRUE(planted_set_id_files(shared).empty());
      struct stat st;
      if (r.status == 0 && lstat((shared + "/dst").c_str(), &st) == 0 && st.st_uid == 0) {
        EXPECT_EQ(read_file(shared + "/dst"), "alpha\n");
      }
    }
  }
}

// The owner change to another user comes before the mode: that user tries
// to open the file and write its bytes between the two, with the mode's
// system call held back.
TEST_F(adversary_test, a_new_owner_cannot_write_before_the_set_id_mode) {
  REQUIRE_STRACE();
  REQUIRE_ROOT();
  const std::string dst = shared + "/dst";
  for (const char *atomic : {"", "--atomic"}) {
    SCOPED_TRACE(atomic);
    unlink(dst.c_str());
    pid_t attacker = start_attacker([&] {
      // Once: a later write would take the bit away and hide the fault.
      int fd = open(dst.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK);
      if (fd >= 0) {
        if (pwrite(fd, attacker_bytes.data(), attacker_bytes.size(), 0) < 0) {
          _exit(1);
        }
        _exit(0);
      }
    });
    std::vector<std::string> args;
    if (*atomic != '\0') {
      args.push_back(atomic);
    }
    args.insert(args.end(), {"-o", "nobody", "-g", "0", "-m", "2755", "a", dst});
    run_result r = traced("inject=fchmod:delay_enter=300000", args);
    stop_child(attacker);
    EXPECT_EQ(r.status, 0) << r.err;
    struct stat st = stat_path(dst);
    EXPECT_EQ(st.st_uid, unprivileged().uid);
    // The attacker may write to its file once it is in place, but then the
    // system takes the set-group-id bit away.
    if ((st.st_mode & S_ISGID) != 0) {
      EXPECT_EQ(read_file(dst), "alpha\n");
    }
  }
}

// The id of the child of process pid (strace) once it runs install, or -1.
pid_t child_of(pid_t pid) {
  std::string path = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children";
  for (int i = 0; i < 5000; i++) {
    FILE *f = fopen(path.c_str(), "r");
    int child = -1;
    if (f != nullptr) {
      if (fscanf(f, "%d", &child) != 1) {
        child = -1;
      }
      fclose(f);
    }
    FILE *comm =
        child > 0 ? fopen(("/proc/" + std::to_string(child) + "/comm").c_str(), "r") : nullptr;
    if (comm != nullptr) {
      char name[32] = "";
      bool runs_install = fscanf(comm, "%31s", name) == 1 && std::string(name) == "install";
      fclose(comm);
      if (runs_install) {
        return child;
      }
    }
    usleep(1000);
  }
  return -1;
}

// SIGKILL while --atomic waits for its data to reach the disk, after the
// file got its set-user-id mode: nothing of it is left where others can
// reach it.
TEST_F(adversary_test, a_killed_atomic_leaves_no_reachable_set_id_copy) {
  REQUIRE_STRACE();
  REQUIRE_ROOT();
  const std::string dst = shared + "/dst";
  for (const char *strip : {"", "-s"}) {
    SCOPED_TRACE(strip);
    write_file(dst, "old\n", 0755);
    std::vector<std::string> args = {"--atomic", "-m", "4755", "a", dst};
    if (*strip != '\0') {
      args.insert(args.end() - 2, {strip, "--strip-program=true"});
    }
    pid_t tracer = start_traced({"-o", "/dev/null", "-e", "inject=fdatasync:delay_enter=800000"},
                                install_program(), args, dir.path);
    ASSERT_GT(tracer, 0);
    pid_t installing = child_of(tracer);
    ASSERT_GT(installing, 0);
    // Well inside the held fdatasync.
    usleep(300000);
    kill(installing, SIGKILL);
    waitpid(tracer, nullptr, 0);
    EXPECT_EQ(read_file(dst), "old\n");
    expect_nothing_reachable_is_set_id(shared);
    run_command({"rm", "-rf", shared});
    mkdir(shared.c_str(), 0755);
    ASSERT_EQ(chown(shared.c_str(), unprivileged().uid, unprivileged().gid), 0);
  }
}

// --atomic and the plain form agree on a destination that can only be a
// directory, and say so before copying anything; a file the strip program
// put in place of its argument that is no file of its making is refused and
// removed.
TEST_F(adversary_test, atomic_refusals_match_the_plain_form_and_leave_nothing) {
  for (const char *atomic : {"", "--atomic"}) {
    SCOPED_TRACE(atomic);
    std::vector<std::string> args = {"a", "f/"};
    if (*atomic != '\0') {
      args.insert(args.begin(), atomic);
    }
    run_result r = install(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "install: cannot create regular file 'f/': Not a directory\n");
    EXPECT_EQ(names_in(dir.path).size(), 4u);  // a, b, d, p
  }
  write_file(at("victim"), "secret\n", 0600);
  write_file(at("d/a"), "old\n", 0644);
  std::string hard = write_script("hard", "rm \"$1\"; ln '" + at("victim") + "' \"$1\"\n");
  run_result r = install({"--atomic", "-s", "--strip-program=" + hard, "a", "d"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "install: the strip program left no regular file of its own in place of 'd/a'\n");
  EXPECT_EQ(read_file(at("d/a")), "old\n");
  EXPECT_EQ(names_in(at("d")), std::vector<std::string>{"a"});
  EXPECT_EQ(stat_path(at("victim")).st_nlink, 1u);
}

// While --atomic -b replaces the destination, its name never goes missing:
// every rename is held back a while and a watcher looks at the name.
TEST_F(adversary_test, the_name_never_goes_missing_during_an_atomic_backup) {
  REQUIRE_STRACE();
  write_file(at("d/a"), "old\n");
  const std::string watched = at("d/a");
  const std::string seen_missing = at("missing");
  pid_t watcher = start_repeating([&] {
    struct stat st;
    if (lstat(watched.c_str(), &st) != 0) {
      write_file(seen_missing, "", 0644);
    }
  });
  run_result r =
      traced("inject=rename,renameat,renameat2:delay_enter=200000", {"--atomic", "-b", "a", "d"});
  stop_child(watcher);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(path_exists(seen_missing));
  EXPECT_EQ(read_file(at("d/a")), "alpha\n");
  EXPECT_EQ(read_file(at("d/a~")), "old\n");
}

// While --atomic builds the replacement, the attacker renames its file over
// every name install makes in its directory and into every directory there.
TEST_F(adversary_test, a_racer_on_the_replacement_gains_nothing) {
  REQUIRE_ROOT();
  const std::string dst = shared + "/dst";
  write_file(dst, "old\n", 0644);
  pid_t attacker = start_attacker([&] {
    for (const std::string &name : names_in(shared)) {
      if (name != "dst" && name != ".mine") {
        plant(name);
        plant(name + "/dst");
      }
    }
  });
  for (int run = 0; run < 20; run++) {
    run_result r = install({"--atomic", "-m", "4755", "a", dst});
    EXPECT_EQ(r.status, 0) << r.err;
  }
  stop_child(attacker);
  EXPECT_TRUE(planted_set_id_files(shared).empty());
  EXPECT_EQ(read_file(dst), "alpha\n");
}

// SIGTERM while the strip program runs: install ends by that signal and
// leaves neither the new file nor its private directory; an old destination
// of --atomic stays.
TEST_F(adversary_test, a_signal_during_the_strip_leaves_nothing) {
  const std::string started = at("started");
  // It leaves a directory and a file of its own beside its argument first.
  std::string slow =
      write_script("slow", "mkdir \"$1.d\"; : > \"$1.d/x\"; : > \"$1.t\"; echo $$ > '" + started +
                               "'; sleep 5\n");
  for (const char *atomic : {"", "--atomic"}) {
    SCOPED_TRACE(atomic);
    unlink(started.c_str());
    run_command({"rm", "-rf", at("d")});
    mkdir(at("d").c_str(), 0755);
    if (*atomic != '\0') {
      write_file(at("d/a"), "old\n");
    }
    std::vector<std::string> args = {"-s", "--strip-program=" + slow, "a", "d"};
    if (*atomic != '\0') {
      args.insert(args.begin(), atomic);
    }
    pid_t pid = start_install(dir.path, args);
    ASSERT_TRUE(wait_for(started));
    usleep(20000);
    kill(pid, SIGTERM);
    int status;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    // The strip program is left running; it is ended here.
    kill(std::stoi(read_file(started)), SIGKILL);
    if (*atomic != '\0') {
      EXPECT_EQ(names_in(at("d")), std::vector<std::string>{"a"});
      EXPECT_EQ(read_file(at("d/a")), "old\n");
    } else {
      EXPECT_TRUE(names_in(at("d")).empty());
    }
  }
}

// SIGTERM while the strip program runs on a file whose old destination went
// to a backup: the old file is back under its name. The name is long enough
// that its texts live on the heap, so that a handler that read texts gone
// with the copy would find them freed.
TEST_F(adversary_test, a_signal_during_the_strip_puts_the_backup_back) {
  const std::string started = at("started");
  std::string slow = write_script("slow", "echo $$ > '" + started + "'; sleep 5\n");
  const std::string name(30, 'n');
  for (const char *method : {"-b", "--backup=numbered"}) {
    SCOPED_TRACE(method);
    unlink(started.c_str());
    run_command({"rm", "-rf", at("d")});
    mkdir(at("d").c_str(), 0755);
    write_file(at("d/" + name), "old\n", 0644);
    pid_t pid =
        start_install(dir.path, {method, "-s", "--strip-program=" + slow, "a", "d/" + name});
    ASSERT_TRUE(wait_for(started));
    usleep(20000);
    kill(pid, SIGTERM);
    int status;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    kill(std::stoi(read_file(started)), SIGKILL);
    EXPECT_EQ(names_in(at("d")), std::vector<std::string>{name});
    EXPECT_EQ(read_file(at("d/" + name)), "old\n");
  }
}

// SIGKILL at each step of --atomic -b's replacement, every link and rename
// held back a while: the old file is under the destination's name or its
// backup name at every moment, never only in the private directory.
TEST_F(adversary_test, a_kill_during_an_atomic_backup_leaves_the_old_file_by_name) {
  REQUIRE_STRACE();
  for (int step = 0; step < 4; step++) {
    SCOPED_TRACE(step);
    run_command({"rm", "-rf", at("d")});
    mkdir(at("d").c_str(), 0755);
    write_file(at("d/a"), "old\n");
    pid_t tracer = start_traced({"-o", "/dev/null", "-e",
                                 "inject=link,linkat,rename,renameat,renameat2:delay_enter=200000"},
                                install_program(), {"--atomic", "-b", "a", "d"}, dir.path);
    ASSERT_GT(tracer, 0);
    pid_t installing = child_of(tracer);
    ASSERT_GT(installing, 0);
    // Inside the step-th held call (each is held 200 ms).
    usleep(100000 + 200000 * step);
    kill(installing, SIGKILL);
    waitpid(tracer, nullptr, 0);
    bool under_name = path_exists(at("d/a")) && read_file(at("d/a")) == "old\n";
    bool under_backup = path_exists(at("d/a~")) && read_file(at("d/a~")) == "old\n";
    EXPECT_TRUE(under_name || under_backup);
  }
}

// The signal dispositions of the strip program are those install was
// started with, whatever install does with them itself; and a signal
// install was started to ignore stays ignored, so that it survives it.
TEST_F(adversary_test, signals_install_found_are_the_strip_programs_and_stay_ignored) {
  const std::string log = at("log");
  const std::string started = at("started");
  // Prints the shell's ignored and caught signal masks.
  std::string probe = write_script("probe", "grep -E '^Sig(Ign|Cgt)' /proc/$$/status >> '" + log +
                                                "'; : > '" + started + "'; sleep 0.3\n");
  const std::vector<int> ignored = {SIGHUP, SIGINT};

  // The probe started the same way directly, then as the strip program.
  pid_t direct = fork();
  if (direct == 0) {
    for (int s : ignored) {
      signal(s, SIG_IGN);
    }
    execl(probe.c_str(), probe.c_str(), "x", static_cast<char *>(nullptr));
    _exit(127);
  }
  int status;
  ASSERT_EQ(waitpid(direct, &status, 0), direct);
  std::string expected = read_file(log);
  unlink(log.c_str());
  unlink(started.c_str());

  pid_t pid = start_install(dir.path, {"-s", "--strip-program=" + probe, "a", "d"}, ignored);
  ASSERT_TRUE(wait_for(started));
  // Ignored as install was started: the run goes on.
  kill(pid, SIGHUP);
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(read_file(log), expected);
  EXPECT_EQ(read_file(at("d/a")), "alpha\n");
}

}  // namespace
