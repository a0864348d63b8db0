/*
 * Runs programs and test bodies in forked children and gathers their output, exit status or fatal
 * signal in a run_result. run_program prepares arguments, pipes and an optional pseudo-terminal
 * before the fork; the child then arranges its descriptors, directory, user and signals in a fixed
 * order and executes the program, while the parent feeds input, drains output and reaps it.
 * run_command is a shorter way into run_program, and run_in_child runs a function without
 * executing anything. reachable_program supplies a copy when the chosen user could not execute the
 * original.
 */
#include "cli.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <stdexcept>

#include "scratch.h"
#include "users.h"

namespace {

[[noreturn]] void child_fail(const char *what) {
  // Report through a distinctive status; stderr may be closed.
  dprintf(STDERR_FILENO, "run_program: %s: %s\n", what, strerror(errno));
  // _exit skips the exit handlers and the buffered output inherited from the test process, which
  // would otherwise take effect a second time.
  _exit(127);
}

// Runs in the child, between fork and execve. A failure ends the child through child_fail rather
// than returning.
void set_descriptor(int target, stream_setup setup, int pipe_end, int terminal,
                    const std::string &path, int open_flags) {
  switch (setup) {
    case stream_setup::captured:
      // The duplicate does not inherit close-on-exec, so the target survives execve although the
      // pipe end itself does not.
      if (dup2(pipe_end, target) < 0) {
        child_fail("dup2");
      }
      break;
    case stream_setup::closed:
      close(target);
      break;
    case stream_setup::terminal:
      if (dup2(terminal, target) < 0) {
        child_fail("dup2 terminal");
      }
      break;
    case stream_setup::file: {
      int fd = open(path.c_str(), open_flags, 0644);
      if (fd < 0) {
        child_fail(path.c_str());
      }
      // open returns the lowest free number, which may be the target itself; closing it then would
      // undo the work. In the other case the extra number must go: with input closed and output to
      // a file, open returns 0, which is copied to 1 and closed so that 0 stays closed.
      if (fd != target) {
        if (dup2(fd, target) < 0) {
          child_fail("dup2 file");
        }
        close(fd);
      }
      break;
    }
  }
}

// Setting the variable to -1 makes a second call harmless and tells the polling loops that this
// end is finished.
void close_if_open(int &fd) {
  if (fd >= 0) {
    close(fd);
    fd = -1;
  }
}

std::string program_under_test(const char *name, const char *built) {
  const char *dir = getenv("MELVANE_INSTALLED_BINDIR");
  // An empty variable counts as unset, and the built program is used.
  if (dir == nullptr || *dir == '\0') {
    return built;
  }
  return std::string(dir) + "/" + name;
}

// Whether uid, with gid as its only group, may search every directory above
// path and execute the file itself.
bool may_execute(const std::string &path, uid_t uid, gid_t gid) {
  std::unique_ptr<char, decltype(&free)> real(realpath(path.c_str(), nullptr), &free);
  if (real == nullptr) {
    return true;  // let execve report it
  }
  std::string resolved = real.get();
  // The search starts after the leading slash. For /a/b the loop checks /a, then /a/b, where find
  // returns npos and the walk ends.
  size_t end = 0;
  while (true) {
    end = resolved.find('/', end + 1);
    std::string prefix = end == std::string::npos ? resolved : resolved.substr(0, end);
    struct stat st;
    if (stat(prefix.c_str(), &st) != 0) {
      return true;
    }
    // Just one permission class applies, as in the kernel: an owner without the owner bit is
    // refused even if others have theirs. On directories the same bit grants searching.
    mode_t bit = st.st_uid == uid ? S_IXUSR : st.st_gid == gid ? S_IXGRP : S_IXOTH;
    if ((st.st_mode & bit) == 0) {
      return false;
    }
    if (end == std::string::npos) {
      return true;
    }
  }
}

// Copies of programs that another user could not reach where they are (a
// build under a 0700 home directory): made once per test process in a
// scratch directory of its own, removed when the process that made them ends.
struct reachable_copies {
  // Recorded at construction, so the destructor can tell the creating process from a fork that
  // inherited the object.
  pid_t owner = getpid();
  std::unique_ptr<temp_dir> dir;
  std::map<std::string, std::string> copies;
  ~reachable_copies() {
    if (getpid() != owner) {
      (void)dir.release();  // a forked child leaves the parent's copies alone
    }
  }
};

}  // namespace

// Returns the path that the given user can execute: the program itself for root, for an unchanged
// user (-1) or when it is reachable, otherwise a copy. Copies are looked up by program path alone,
// since their mode lets any user run them. Call it before forking, or the record of the copy is
// lost with the child.
std::string reachable_program(const std::string &program, uid_t uid, gid_t gid) {
  if (uid == static_cast<uid_t>(-1) || uid == 0 ||
      may_execute(program, uid, gid == static_cast<gid_t>(-1) ? getgid() : gid)) {
    return program;
  }
  static reachable_copies reachable;
  auto found = reachable.copies.find(program);
  if (found != reachable.copies.end()) {
    return found->second;
  }
  if (reachable.dir == nullptr) {
    reachable.dir = std::make_unique<temp_dir>("melvane-programs-");
  }
  // A numbered directory for each copy lets programs with equal file names coexist and keep their
  // names. The number is the count before insertion: 0, then 1.
  std::string place = *reachable.dir / std::to_string(reachable.copies.size());
  if (mkdir(place.c_str(), 0755) != 0) {
    throw std::runtime_error("mkdir " + place + ": " + strerror(errno));
  }
  // Without a slash, rfind gives npos, and npos + 1 wraps to 0, so the whole name is kept.
  std::string copy = place + "/" + program.substr(program.rfind('/') + 1);
  write_file(copy, read_file(program), 0755);
  // Sets the mode explicitly, whatever the umask of the test process.
  chmod(copy.c_str(), 0755);
  reachable.copies.emplace(program, copy);
  return copy;
}

const char *test_program() {
  // The static string keeps the returned pointer valid. It also means that the environment is
  // consulted on the first call only.
  static const std::string path = program_under_test("test", MELVANE_TEST_BIN);
  return path.c_str();
}

const char *install_program() {
  static const std::string path = program_under_test("install", MELVANE_INSTALL_BIN);
  return path.c_str();
}

// Throws if the setup fails before or at the fork; later failures in the child show up as status
// 127. A run that passes its deadline is killed and marked timed_out.
run_result run_program(const std::string &program, const std::vector<std::string> &args,
                       const run_options &options) {
  // argv points into these strings, so words must not change once the pointers are taken. The same
  // holds for env_words and envp.
  std::vector<std::string> words;
  words.push_back(options.argv0.empty() ? program : options.argv0);
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char *> argv;
  if (!options.null_argv) {
    for (std::string &w : words) {
      argv.push_back(w.data());
    }
  }
  argv.push_back(nullptr);
  std::vector<std::string> env_words = options.env;
  std::vector<char *> envp;
  for (std::string &e : env_words) {
    envp.push_back(e.data());
  }
  envp.push_back(nullptr);

  int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
  int master = -1, slave = -1;
  if (pipe2(in_pipe, O_CLOEXEC) < 0 || pipe2(out_pipe, O_CLOEXEC) < 0 ||
      pipe2(err_pipe, O_CLOEXEC) < 0) {
    throw std::runtime_error("pipe");
  }
  bool want_terminal = options.in == stream_setup::terminal ||
                       options.out == stream_setup::terminal ||
                       options.err == stream_setup::terminal;
  if (want_terminal && openpty(&master, &slave, nullptr, nullptr, nullptr) < 0) {
    throw std::runtime_error("openpty");
  }
  int null_in = open("/dev/null", O_RDONLY | O_CLOEXEC);
  // Another user runs a copy where it cannot reach the program; argv[0]
  // keeps the program's own path.
  const std::string executable = reachable_program(program, options.uid, options.gid);

  pid_t pid = fork();
  if (pid < 0) {
    throw std::runtime_error("fork");
  }
  if (pid == 0) {
    // Move everything out of the way of 0..2 first, so that the dup2 calls
    // below never clobber a descriptor still needed.
    int fds[] = {in_pipe[0], out_pipe[1], err_pipe[1], slave, null_in};
    for (int &fd : fds) {
      if (fd >= 0 && fd <= 2) {
        // Picks the lowest free number from 10 up. If the test process runs with descriptor 0
        // closed, a pipe end may have landed on 0 and would be overwritten by the first dup2.
        int moved = fcntl(fd, F_DUPFD_CLOEXEC, 10);
        if (moved < 0) {
          child_fail("fcntl");
        }
        fd = moved;
      }
    }
    // Without input the child reads /dev/null, not the pipe.
    int input_end = options.input.empty() ? fds[4] : fds[0];
    set_descriptor(0, options.in, input_end, fds[3], options.in_path, O_RDONLY);
    set_descriptor(1, options.out, fds[1], fds[3], options.out_path, O_WRONLY | O_CREAT | O_TRUNC);
    set_descriptor(2, options.err, fds[2], fds[3], options.err_path, O_WRONLY | O_CREAT | O_TRUNC);
    if (want_terminal) {
      // Only a session leader can acquire a controlling terminal, so setsid has to come before the
      // ioctl.
      setsid();
      ioctl(fds[3], TIOCSCTTY, 0);
    }
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) < 0) {
      child_fail("chdir");
    }
    // Comes after the files are opened and the directory is entered, so those steps still use the
    // rights of the test process.
    if (!become_user(options.uid, options.gid)) {
      child_fail("change of user");
    }
    umask(options.umask);
    // Ignored signals and the signal mask survive execve, so both are reset to keep the test
    // process's settings from reaching the program.
    signal(SIGPIPE, SIG_DFL);
    signal(SIGCHLD, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // Close every other descriptor the test process holds.
    closefrom(3);
    execve(executable.c_str(), argv.data(), envp.data());
    child_fail("execve");
  }

  // The parent must drop its copies of the child's ends. While it held a write end, the read end
  // would not report end of file and the loop below would run until the deadline.
  close_if_open(in_pipe[0]);
  close_if_open(out_pipe[1]);
  close_if_open(err_pipe[1]);
  close_if_open(slave);
  close_if_open(null_in);

  run_result result;
  size_t written = 0;
  if (options.input.empty()) {
    close_if_open(in_pipe[1]);
  }
  time_t deadline = time(nullptr) + options.timeout;
  while (out_pipe[0] >= 0 || err_pipe[0] >= 0 || in_pipe[1] >= 0) {
    pollfd fds[4];
    int n = 0;
    // -1 marks a descriptor that is not part of this round.
    int out_index = -1, err_index = -1, in_index = -1, master_index = -1;
    if (out_pipe[0] >= 0) {
      out_index = n;
      fds[n++] = {out_pipe[0], POLLIN, 0};
    }
    if (err_pipe[0] >= 0) {
      err_index = n;
      fds[n++] = {err_pipe[0], POLLIN, 0};
    }
    if (in_pipe[1] >= 0) {
      in_index = n;
      fds[n++] = {in_pipe[1], POLLOUT, 0};
    }
    if (master >= 0) {
      master_index = n;
      fds[n++] = {master, POLLIN, 0};
    }
    // Waking at least once a second lets the deadline be noticed when nothing happens. After an
    // interruption the revents are still the zeros set above, so nothing is read.
    int ready = poll(fds, n, 1000);
    if (ready < 0 && errno != EINTR) {
      break;
    }
    if (time(nullptr) > deadline) {
      kill(pid, SIGKILL);
      result.timed_out = true;
      break;
    }
    char buffer[65536];
    // Reacts to any event, hang-up included: read returns what is left in the pipe first and then
    // 0, which closes this end.
    auto drain = [&](int index, int &fd, std::string &sink) {
      if (index < 0 || fds[index].revents == 0) {
        return;
      }
      ssize_t got = read(fd, buffer, sizeof buffer);
      if (got > 0) {
        sink.append(buffer, got);
      } else if (got == 0 || errno != EINTR) {
        close_if_open(fd);
      }
    };
    drain(out_index, out_pipe[0], result.out);
    drain(err_index, err_pipe[0], result.err);
    if (master_index >= 0 && fds[master_index].revents != 0) {
      // Terminal output is discarded; reading keeps the child from blocking.
      if (read(master, buffer, sizeof buffer) <= 0) {
        close_if_open(master);
      }
    }
    if (in_index >= 0 && fds[in_index].revents != 0) {
      ssize_t put =
          write(in_pipe[1], options.input.data() + written, options.input.size() - written);
      if (put > 0) {
        written += put;
      }
      // Closing gives the program its end of input. A failed write ends the feeding too, but
      // output is still collected.
      if (put < 0 || written == options.input.size()) {
        close_if_open(in_pipe[1]);
      }
    }
  }
  close_if_open(in_pipe[1]);
  close_if_open(out_pipe[0]);
  close_if_open(err_pipe[0]);

  // Closing the master side hangs the terminal up, which would kill a child
  // still running its exit handlers: drain it until the child has exited.
  int wstatus = 0;
  bool reaped = false;
  while (master >= 0 && !reaped) {
    pollfd terminal = {master, POLLIN, 0};
    int ready = poll(&terminal, 1, 20);
    char buffer[4096];
    if (ready > 0 && (terminal.revents & POLLIN) != 0 && read(master, buffer, sizeof buffer) > 0) {
      continue;
    }
    if (time(nullptr) > deadline) {
      kill(pid, SIGKILL);
      result.timed_out = true;
    }
    // Ready without data: every slave descriptor is closed, so wait.
    pid_t done = waitpid(pid, &wstatus, ready > 0 || result.timed_out ? 0 : WNOHANG);
    reaped = done == pid;
    if (done < 0 && errno != EINTR) {
      break;
    }
  }
  close_if_open(master);
  // Skipped when the loop above has already reaped the child, since its status can be collected
  // just once.
  while (!reaped && waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(wstatus)) {
    result.status = WEXITSTATUS(wstatus);
  } else if (WIFSIGNALED(wstatus)) {
    result.signal = WTERMSIG(wstatus);
  }
  return result;
}

// Builds the complete environment. Nothing is taken over from the test process, so results do not
// depend on who runs the tests.
std::vector<std::string> environment(const std::string &locale,
                                     const std::vector<std::string> &extra) {
  std::vector<std::string> env = {"LC_ALL=" + locale, "PATH=/usr/bin:/bin"};
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// Runs a helper command to completion. A bare name is looked up in four system directories,
// because execve does not search PATH; argv[0] stays as the caller wrote it. An empty argv throws
// from at().
int run_command(const std::vector<std::string> &argv, std::string *output) {
  std::string program = argv.at(0);
  if (program.find('/') == std::string::npos) {
    for (const char *dir : {"/usr/sbin/", "/usr/bin/", "/sbin/", "/bin/"}) {
      std::string candidate = dir + program;
      if (access(candidate.c_str(), X_OK) == 0) {
        program = candidate;
        break;
      }
    }
  }
  run_options options;
  options.env = {"LC_ALL=C", "PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
  options.argv0 = argv[0];
  run_result r =
      run_program(program, std::vector<std::string>(argv.begin() + 1, argv.end()), options);
  // Standard output comes first and standard error after it, not in the order in which they were
  // written.
  if (output != nullptr) {
    *output = r.out + r.err;
  }
  return r.status;
}

// The body works on a copy of the process, so changes to captured variables stay in the child;
// results come back through output and status. There is no time limit, so a body that hangs also
// hangs the test.
run_result run_in_child(const std::function<void()> &body) {
  int out_pipe[2], err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) < 0 || pipe2(err_pipe, O_CLOEXEC) < 0) {
    throw std::runtime_error("pipe");
  }
  // Text still buffered at the fork would be copied into the child and written twice.
  fflush(stdout);
  fflush(stderr);
  pid_t pid = fork();
  if (pid < 0) {
    throw std::runtime_error("fork");
  }
  if (pid == 0) {
    int null_in = open("/dev/null", O_RDONLY);
    dup2(null_in, 0);
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    body();
    // _exit does not flush stdio, so output of the body has to be flushed here.
    fflush(stdout);
    fflush(stderr);
    _exit(0);
  }
  close(out_pipe[1]);
  close(err_pipe[1]);
  run_result result;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string *sinks[2] = {&result.out, &result.err};
  int open_count = 2;
  while (open_count > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      break;
    }
    for (int i = 0; i < 2; i++) {
      if (fds[i].fd < 0 || fds[i].revents == 0) {
        continue;
      }
      char buffer[65536];
      ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        sinks[i]->append(buffer, got);
      } else if (got == 0 || errno != EINTR) {
        close(fds[i].fd);
        // poll ignores negative descriptors, so the finished slot can stay in the array while the
        // other one is drained.
        fds[i].fd = -1;
        open_count--;
      }
    }
  }
  int wstatus = 0;
  while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(wstatus)) {
    result.status = WEXITSTATUS(wstatus);
  } else if (WIFSIGNALED(wstatus)) {
    result.signal = WTERMSIG(wstatus);
  }
  return result;
}
