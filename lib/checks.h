// Internal consistency checks that stay in every build type. A failed check
// means a fault in the program, never bad input: it says which condition
// failed, where and why it must hold, on standard error, and aborts.
#pragma once

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/uio.h>
#include <unistd.h>

// Prints "PROGRAM: FILE:LINE: FUNCTION: internal check failed: CONDITION
// (REASON)" with one write, without memory from the heap or stdio (the
// check may fail while either is in a bad state), and aborts. condition may
// be null for a place that must never be reached.
[[noreturn]] inline void fail_internal_check(const char *file, int line, const char *function,
                                             const char *condition, const char *reason) noexcept {
  iovec pieces[12];
  int count = 0;
  auto add = [&](const char *text, size_t length) {
    pieces[count++] = {const_cast<char *>(text), length};
  };
  auto add_text = [&](const char *text) { add(text ? text : "", text ? strlen(text) : 0); };

  char digits[12];
  char *start = digits + sizeof digits;
  unsigned value = line > 0 ? static_cast<unsigned>(line) : 0;
  do {
    *--start = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);

  add_text(program_invocation_name);
  add_text(": ");
  add_text(file);
  add_text(":");
  add(start, static_cast<size_t>(digits + sizeof digits - start));
  add_text(": ");
  add_text(function);
  add_text(": internal check failed: ");
  add_text(condition ? condition : "unreachable code reached");
  add_text(" (");
  add_text(reason);
  add_text(")\n");
  ssize_t ignored = writev(STDERR_FILENO, pieces, count);
  (void)ignored;
  abort();
}

// Aborts with a report unless condition holds; reason is a text saying why
// it must hold.
#define MELVANE_CHECK(condition, reason) \
  ((condition) ? static_cast<void>(0)    \
               : fail_internal_check(__FILE_NAME__, __LINE__, __func__, #condition, reason))

// Aborts with a report at a place that is never reached; reason says why.
#define MELVANE_UNREACHABLE(reason) \
  fail_internal_check(__FILE_NAME__, __LINE__, __func__, nullptr, reason)
