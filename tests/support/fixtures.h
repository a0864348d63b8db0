// Real file-system fixtures for tests: the scratch trees and mounts of
// scratch.h with the test framework's checks, the unprivileged user of
// users.h, and compiled locales and catalogues.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <string>

#include "scratch.h"
#include "users.h"

// A locale compiled with localedef from the system's locale sources (source,
// charmap) into <build>/test-locales/name, shared by later runs. Returns the
// directory to use as LOCPATH, or "" when the sources or localedef are missing.
std::string compiled_locale(const std::string &name, const std::string &source,
                            const std::string &charmap);

// A German message catalogue for the text domain, compiled with msgfmt from
// these entries (po syntax, e.g. "msgid \"a\"\nmsgstr \"b\"\n") into
// <build>/test-locales/name/de/LC_MESSAGES. Returns the directory to bind the
// domain to, or "" when msgfmt failed.
std::string compiled_catalogue(const std::string &name, const std::string &domain,
                               const std::string &entries);

// GTEST_SKIP unless root, and unless the mount worked.
#define REQUIRE_ROOT()              \
  do {                              \
    if (!running_as_root())         \
      GTEST_SKIP() << "needs root"; \
  } while (0)
#define REQUIRE_MOUNT(m)                                        \
  do {                                                          \
    if (!(m).ok)                                                \
      GTEST_SKIP() << "no scratch file system: " << (m).reason; \
  } while (0)

// A check inside a forked child (run_in_child): a failure is printed with
// the system's error text and ends the child with status 1.
#define CHILD_CHECK(cond)                                                                 \
  do {                                                                                    \
    if (!(cond)) {                                                                        \
      dprintf(2, "%s:%d: failed: %s (%s)\n", __FILE__, __LINE__, #cond, strerror(errno)); \
      _exit(1);                                                                           \
    }                                                                                     \
  } while (0)

// Puts the test process back into the directory it started the test in.
struct cwd_guard {
  int fd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  cwd_guard() = default;
  cwd_guard(const cwd_guard &) = delete;
  cwd_guard &operator=(const cwd_guard &) = delete;
  ~cwd_guard() {
    if (fchdir(fd) != 0) {
      abort();
    }
    close(fd);
  }
};
