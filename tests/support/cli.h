// Running the built programs under a controlled environment and capturing
// what they did: exit status, standard output and standard error.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

// Paths of the programs under test: test and install in the directory that
// the environment variable MELVANE_INSTALLED_BINDIR names, when it is set and
// not empty (the command-line suites then check an installation), else the
// programs of this build.
const char *test_program();
const char *install_program();

// The path by which a process running as uid and gid (-1: the test's own)
// can execute program: the program itself, or, when that user cannot reach
// it where it is (a build under a 0700 directory), a copy with the same name
// in a scratch directory that the test process removes when it ends.
// run_program uses it for the program it starts.
std::string reachable_program(const std::string &program, uid_t uid, gid_t gid);

// How a standard descriptor of the child is set up.
enum class stream_setup {
  captured,  // a pipe read by run_program (stdout, stderr); /dev/null for stdin
  closed,    // the descriptor is closed when the program starts
  terminal,  // the slave side of a fresh pseudo-terminal
  file,      // the file named in the matching *_path field
};

struct run_options {
  // The whole environment of the child; nothing is inherited.
  std::vector<std::string> env = {"LC_ALL=C", "PATH=/usr/bin:/bin"};
  // Working directory of the child; empty: the test's own.
  std::string cwd;
  // The first word of the argument vector; empty: the program path.
  std::string argv0;
  // Leave argv empty altogether (a null first word).
  bool null_argv = false;
  stream_setup in = stream_setup::captured;
  stream_setup out = stream_setup::captured;
  stream_setup err = stream_setup::captured;
  std::string in_path, out_path, err_path;
  // Text written to standard input through a pipe (when in is captured and
  // this is not empty).
  std::string input;
  // Run with these ids (only as root); -1 keeps the test's own.
  uid_t uid = static_cast<uid_t>(-1);
  gid_t gid = static_cast<gid_t>(-1);
  // File-creation mask of the child.
  mode_t umask = 022;
  // Seconds before the child is killed.
  int timeout = 120;
};

struct run_result {
  int status = -1;  // exit status, or -1 when ended by a signal
  int signal = 0;   // the terminating signal, 0 when it exited
  bool timed_out = false;
  std::string out;
  std::string err;
};

// Starts program with the given operands (argv[0] is options.argv0 or the
// program path) and waits for it.
run_result run_program(const std::string &program, const std::vector<std::string> &args,
                       const run_options &options = {});

// Convenience: an environment with LC_ALL set to locale and extra entries.
std::vector<std::string> environment(const std::string &locale,
                                     const std::vector<std::string> &extra = {});

// Runs a helper command (mkfs, mount, ...) found by absolute path or in
// /usr/sbin, /usr/bin, /sbin, /bin. Returns its exit status; output is kept
// in *output when given.
int run_command(const std::vector<std::string> &argv, std::string *output = nullptr);

// Runs body in a forked child whose standard output and error are captured
// (stdin is /dev/null); the child exits with 0 when body returns. For testing
// routines that print or exit.
run_result run_in_child(const std::function<void()> &body);
