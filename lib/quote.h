// Quoting of names, operands and option values shown in diagnostics, so that
// the reader sees where a value begins and ends and control characters,
// invalid byte sequences and shell metacharacters appear in a printable,
// unambiguous form.
#pragma once

#include <stddef.h>

enum quoting_style {
  // The locale's quotation marks around the text, backslash escapes inside.
  locale_style,
  // Single quotes for a POSIX shell; unprintable bytes as $'...' escapes.
  shell_escape_always_style,
  // Internal: the form in which shell_escape_always_style is processed.
  shell_always_style,
  // Internal: double quotes, produced only when a text with an apostrophe
  // can be written inside double quotes unchanged.
  c_style,
};

// How to quote a text; a small record, copied freely.
struct quote_settings {
  quoting_style style;
};

// Writes as much of the quoted form of text (ending at its null byte) as fits
// into buffer, always followed by a terminating null byte when size is not 0
// (so at most size - 1 bytes of the quoted form). Returns the full length of
// the quoted form without the terminator, whether or not it fitted. Only
// locale_style and shell_escape_always_style may be given; the internal
// styles abort. Leaves errno unchanged.
size_t quote_into_buffer(char *buffer, size_t size, char const *text, quote_settings settings);

// Quotes text into the numbered slot and returns the slot's buffer. The
// result stays valid until the same slot is used again; results in other
// slots are not touched. A slot grows as needed (exhausted memory ends the
// program); a negative slot aborts. Leaves errno unchanged.
char const *quote_in_slot(int slot, char const *text, quote_settings settings);

// The locale's quotation marks, in slot 0 or the given slot: operands of test;
// option values, keywords and directory paths in install. Leave errno
// unchanged.
char const *quote_locale(char const *text);
char const *quote_locale_n(int slot, char const *text);

// Quoting for a POSIX shell, in slot 0 or the given slot: file names in
// install's messages. Leave errno unchanged.
char const *quote_file(char const *text);
char const *quote_file_n(int slot, char const *text);
