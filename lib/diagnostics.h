// Program identity and the one diagnostic channel of both programs.
#pragma once

#include <libintl.h>

#include <cstdarg>

// Looks a message up in the program's text domain; the English text is the key.
#define _(msgid) gettext(msgid)
// Marks a text for the catalogue without looking it up here.
#define N_(msgid) msgid

// The program name as derived by remember_program_name; used in help hints.
extern const char *invocation_name;

// The exit status of shared code when it gives up: 1 by default, 2 in test.
extern int failure_exit_status;

// Derives the program name from the first command-line word and stores it in
// invocation_name and program_invocation_name. A null word aborts.
void remember_program_name(const char *argv0);

// Gives standard error a line buffer that lives as long as the process, so
// that each diagnostic line (the program name, the message, the system's
// text and the newline) reaches it in one write, and the lines of programs
// that share one terminal, pipe or log cannot cut into each other. A line
// longer than the buffer is written in pieces. Called at start-up.
void buffer_diagnostic_lines();

// Prints one diagnostic built from the printf-style format: the program name,
// ": ", the message, ": " and the text of errnum when it is non-zero.
// Exits with status when status is non-zero. A format whose directives are
// all strings ("%s", or "%1$s" to "%4$s" in a translation that reorders the
// values) is written without allocating memory.
void report_formatted_error(int status, int errnum, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
void report_formatted_error_v(int status, int errnum, const char *format, va_list args)
    __attribute__((format(printf, 3, 0)));

// Looks up the translation of "memory exhausted" so that die_out_of_memory
// needs no catalogue lookup. Called at start-up, after the text domain is set.
void prepare_out_of_memory_report();

// Prints "memory exhausted" and exits with failure_exit_status at once,
// without the at-exit work: standard output is flushed and the line is
// written with one system call, so that neither fresh memory nor more than a
// little stack is needed.
[[noreturn]] void die_out_of_memory();
