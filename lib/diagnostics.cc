#include "diagnostics.h"

#include <errno.h>
#include <error.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstdint>

#include "malloc_ptr.h"

const char *invocation_name;
int failure_exit_status = 1;

void remember_program_name(const char *argv0) {
  if (argv0 == nullptr) {
    static const char message[] = "A NULL argv[0] was passed through an exec system call.\n";
    fputs(message, stderr);
    abort();
  }
  const char *name = argv0;
  const char *slash = strrchr(argv0, '/');
  if (slash != nullptr) {
    const char *base = slash + 1;
    // A program run from a build directory's .libs/ shows its plain name.
    if (base - argv0 >= 7 && strncmp(base - 7, "/.libs/", 7) == 0) {
      name = base;
      if (strncmp(base, "lt-", 3) == 0) {
        name = base + 3;
        program_invocation_short_name = const_cast<char *>(name);
      }
    }
  }
  invocation_name = name;
  program_invocation_name = const_cast<char *>(name);
}

namespace {

// True when every directive of the format is a plain "%s" (or "%%").
bool is_plain_string_format(const char *format) {
  for (const char *p = format; (p = strchr(p, '%')) != nullptr; p += 2) {
    if (p[1] != 's' && p[1] != '%') {
      return false;
    }
  }
  return true;
}

// What malloc and vasprintf allocated.
using message_text = malloc_text;

// Builds the message of a "%s"-only format by concatenation. Returns its
// length, or -1 with errno set.
int concatenate_strings(char **result, const char *format, va_list args) {
  va_list count_args;
  va_copy(count_args, args);
  size_t length = 0;
  for (const char *p = format; *p != '\0'; p++) {
    if (*p != '%') {
      length++;
    } else if (*++p == '%') {
      length++;
    } else {
      length += strlen(va_arg(count_args, const char *));
    }
  }
  va_end(count_args);
  if (length > INT_MAX) {
    errno = EOVERFLOW;
    return -1;
  }
  char *text = static_cast<char *>(malloc(length + 1));
  if (text == nullptr) {
    errno = ENOMEM;
    return -1;
  }
  char *out = text;
  for (const char *p = format; *p != '\0'; p++) {
    if (*p != '%') {
      *out++ = *p;
    } else if (*++p == '%') {
      *out++ = '%';
    } else {
      const char *value = va_arg(args, const char *);
      size_t n = strlen(value);
      memcpy(out, value, n);
      out += n;
    }
  }
  *out = '\0';
  *result = text;
  return static_cast<int>(length);
}

// The message of format with args; a failure to build it ends the program.
__attribute__((format(printf, 1, 0))) message_text format_message(const char *format,
                                                                  va_list args) {
  char *message = nullptr;
  int length = is_plain_string_format(format) ? concatenate_strings(&message, format, args)
                                              : vasprintf(&message, format, args);
  if (length < 0) {
    if (errno == ENOMEM) {
      die_out_of_memory();
    }
    error(0, errno, "%s", _("unable to display error message"));
    abort();
  }
  return message_text(message);
}

}  // namespace

void report_formatted_error_v(int status, int errnum, const char *format, va_list args) {
  error(0, errnum, "%s", format_message(format, args).get());
  if (status != 0) {
    exit(status);
  }
}

void report_formatted_error(int status, int errnum, const char *format, ...) {
  va_list args;
  va_start(args, format);
  report_formatted_error_v(status, errnum, format, args);
  va_end(args);
}

namespace {

// The translated "memory exhausted", looked up while memory is still there:
// a catalogue lookup may allocate.
const char *memory_exhausted_text;

}  // namespace

void prepare_out_of_memory_report() {
  memory_exhausted_text = _("memory exhausted");
}

void die_out_of_memory() {
  // The usual diagnostic path formats through stdio, which needs fresh
  // memory and several KiB of stack that an exhausted address space may
  // refuse. This one writes the line with one system call from texts that
  // exist already, and uses only a small frame.
  const char *text = memory_exhausted_text ? memory_exhausted_text : _("memory exhausted");
  // Lines already written to standard output come first, as with every
  // diagnostic; flushing a buffer that exists allocates nothing.
  fflush(stdout);
  static char const separator[] = ": ";
  static char const newline[] = "\n";
  iovec line[] = {
      {program_invocation_name, strlen(program_invocation_name)},
      {const_cast<char *>(separator), 2},
      {const_cast<char *>(text), strlen(text)},
      {const_cast<char *>(newline), 1},
  };
  while (writev(STDERR_FILENO, line, 4) < 0 && errno == EINTR) {
  }
  // The at-exit work would close the streams through stdio, which may need
  // memory again; the status already says the run failed.
  _exit(failure_exit_status);
}
