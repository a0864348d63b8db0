#include "diagnostics.h"

#include <errno.h>
#include <error.h>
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
    // Whoever started the program gave it no name: not a fault of this
    // program, so no internal check, and this line is the whole report.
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

// Standard error's buffer: a line of two long quoted file names fits. It
// takes no memory at start-up; its pages are given when first written.
char diagnostic_line_buffer[8192];

}  // namespace

void buffer_diagnostic_lines() {
  // The C library writes a line-buffered stream when a newline is written,
  // so a diagnostic built in pieces (name, message, system text, newline)
  // leaves in one piece, and text of several lines (a list of valid
  // arguments) line by line; nothing waits in the buffer for a later line,
  // which keeps the order with standard output and needs no flush before a
  // process ends abnormally or starts a child.
  setvbuf(stderr, diagnostic_line_buffer, _IOLBF, sizeof diagnostic_line_buffer);
}

namespace {

// The most values a format of string directives may take.
constexpr int max_string_values = 4;

// When every directive of the format is "%s", "%N$s" (N from 1 to
// max_string_values; a translation may put the values in another order) or
// "%%", fetches the values from args into values, in order, and returns how
// many there are; otherwise returns -1 and fetches nothing.
int fetch_string_values(const char *format, va_list args, const char **values) {
  int sequential = 0;
  int highest_position = 0;
  for (const char *p = format; (p = strchr(p, '%')) != nullptr;) {
    p++;
    if (*p == '%') {
      p++;
    } else if (*p == 's') {
      sequential++;
      p++;
    } else if ('1' <= *p && *p <= '0' + max_string_values && p[1] == '$' && p[2] == 's') {
      highest_position = *p - '0' > highest_position ? *p - '0' : highest_position;
      p += 3;
    } else {
      return -1;
    }
  }
  if (sequential > 0 && highest_position > 0) {
    return -1;  // numbered and unnumbered directives do not mix
  }
  int count = sequential + highest_position;
  if (count > max_string_values) {
    return -1;
  }
  va_list fetch;
  va_copy(fetch, args);
  for (int i = 0; i < count; i++) {
    values[i] = va_arg(fetch, const char *);
  }
  va_end(fetch);
  return count;
}

// What vasprintf allocated.
using message_text = malloc_text;

// The message of format with args; a failure to build it ends the program.
__attribute__((format(printf, 1, 0))) message_text format_message(const char *format,
                                                                  va_list args) {
  char *message = nullptr;
  if (vasprintf(&message, format, args) < 0) {
    if (errno == ENOMEM) {
      die_out_of_memory();
    }
    // The message cannot be shown, which is all there is to report: the
    // end is abnormal, but no internal check failed.
    error(0, errno, "%s", _("unable to display error message"));
    abort();
  }
  return message_text(message);
}

}  // namespace

void report_formatted_error_v(int status, int errnum, const char *format, va_list args) {
  // The common message of texts (quoted names and the like) goes to error
  // with its own format: the C library writes it to standard error as it
  // reads it, and no memory is needed to build it first, which a report of
  // a failure may not find any more.
  const char *values[max_string_values] = {};
  if (fetch_string_values(format, args, values) >= 0) {
// The format was checked above to take strings only, and as many as given.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    error(0, errnum, format, values[0], values[1], values[2], values[3]);
#pragma GCC diagnostic pop
  } else {
    error(0, errnum, "%s", format_message(format, args).get());
  }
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
// a catalogue lookup may allocate, and needs more stack than may be left.
// Until then no locale is set, and the English text is the one to print.
const char *memory_exhausted_text = N_("memory exhausted");

}  // namespace

void prepare_out_of_memory_report() {
  memory_exhausted_text = _("memory exhausted");
  if (strcmp(memory_exhausted_text, "memory exhausted") != 0) {
    // The locale has a catalogue: load the C library's one too, now, so
    // that the system's error texts of later diagnostics are translated
    // even when memory has run out by then. In a locale without a
    // catalogue this costs nothing.
    strerror(ENOENT);
  }
}

void die_out_of_memory() {
  // The usual diagnostic path formats through stdio, which needs fresh
  // memory and several KiB of stack that an exhausted address space may
  // refuse. This one writes the line with one system call from texts that
  // exist already, and uses only a small frame.
  const char *text = memory_exhausted_text;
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
