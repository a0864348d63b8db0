#include "strip_program.h"

#include <errno.h>
#include <error.h>
#include <stdio.h>
#include <stdio_ext.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include "diagnostics.h"
#include "file_names.h"
#include "partial_file.h"
#include "quote.h"

namespace {

// The starting directory's absolute name into *dir; false with errno set
// when it cannot be named.
bool name_start(std::string *dir) {
  if (!dir->empty()) {
    return true;
  }
  char *cwd = getcwd(nullptr, 0);
  if (cwd == nullptr) {
    return false;
  }
  *dir = cwd;
  free(cwd);
  return true;
}

// Each entry of search (separated by ':') that is relative or empty, made
// absolute from the starting directory; when that cannot be named, such
// entries are left out and *start_error says why. Returns the rewritten
// search path, or "" when no entry needed a change.
std::string absolute_search_path(const char *search, int *start_error) {
  std::string start;
  std::string rewritten;
  bool changed = false;
  const char *entry = search;
  for (;;) {
    const char *end = strchrnul(entry, ':');
    std::string one(entry, static_cast<size_t>(end - entry));
    if (one.empty() || one[0] != '/') {
      changed = true;
      if (name_start(&start)) {
        one = one.empty() ? start : join_dir_and_name(start.c_str(), one.c_str()).text;
      } else {
        *start_error = errno;
        one.clear();
      }
    }
    if (!one.empty()) {
      if (!rewritten.empty()) {
        rewritten += ':';
      }
      rewritten += one;
    }
    if (*end == '\0') {
      break;
    }
    entry = end + 1;
  }
  return changed ? rewritten : std::string();
}

}  // namespace

strip_program resolve_strip_program(const char *command) {
  strip_program program;
  program.command = command;
  program.path = command;
  if (strchr(command, '/') != nullptr) {
    std::string start;
    if (command[0] != '/') {
      if (name_start(&start)) {
        program.path = join_dir_and_name(start.c_str(), command).text;
      } else {
        // Not looked up anywhere else.
        program.start_error = errno;
        program.path.clear();
      }
    }
    return program;
  }
  // Without PATH the library's default list is searched: absolute names.
  if (const char *search = getenv("PATH")) {
    program.search_path = absolute_search_path(search, &program.start_error);
    if (program.search_path.empty() && program.start_error == 0) {
      return program;
    }
    if (program.search_path.empty()) {
      // Every entry was relative and none could be resolved: nothing is
      // searched (an empty search path would mean the working directory).
      program.path.clear();
    }
  }
  return program;
}

bool strip_file(const strip_program &program, int dir_fd, const char *name) {
  // A name that begins with "-" would be read as an option.
  std::string argument = name[0] == '-' ? join_dir_and_name(".", name).text : name;
  // The child's environment is the run's own, whatever search path it
  // looks the program up in.
  std::vector<char *> environment;
  if (!program.search_path.empty()) {
    for (char **e = environ; *e != nullptr; e++) {
      environment.push_back(*e);
    }
    environment.push_back(nullptr);
  }
  char *const argv[] = {const_cast<char *>(program.command), argument.data(), nullptr};
  // The child inherits the unwritten part of standard output's buffer; write
  // it now so that no line can appear twice.
  fflush(stdout);
  pid_t pid = fork();
  if (pid < 0) {
    error(0, errno, _("fork system call failed"));
    return false;
  }
  if (pid == 0) {
    restore_inherited_signals();
    if (program.path.empty()) {
      errno = program.start_error;
    } else if (fchdir(dir_fd) == 0) {
      if (program.search_path.empty()) {
        execvp(program.path.c_str(), argv);
      } else if (setenv("PATH", program.search_path.c_str(), 1) == 0) {
        execvpe(program.path.c_str(), argv, environment.data());
      }
    }
    int exec_errno = errno;
    // Whatever a failed flush left in the buffer belongs to the parent.
    __fpurge(stdout);
    error(0, exec_errno, _("cannot run %s"), quote_file(program.command));
    _exit(EXIT_FAILURE);
  }
  int status;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      error(0, errno, _("waiting for strip"));
      return false;
    }
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    error(0, 0, _("strip process terminated abnormally"));
    return false;
  }
  return true;
}
