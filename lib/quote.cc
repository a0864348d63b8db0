#include "quote.h"

#include <stdio.h>
#include <string.h>

// Provisional bodies so that callers link; the full quoting follows.
size_t quote_into_buffer(char *buffer, size_t size, char const *text, quote_settings) {
  if (size > 0) {
    snprintf(buffer, size, "'%s'", text);
  }
  return strlen(text) + 2;
}

char const *quote_in_slot(int slot, char const *text, quote_settings settings) {
  static char buffers[4][4096];
  quote_into_buffer(buffers[slot & 3], sizeof buffers[0], text, settings);
  return buffers[slot & 3];
}

char const *quote_locale(char const *text) {
  return quote_locale_n(0, text);
}
char const *quote_locale_n(int slot, char const *text) {
  return quote_in_slot(slot, text, {locale_style});
}
char const *quote_file(char const *text) {
  return quote_file_n(0, text);
}
char const *quote_file_n(int slot, char const *text) {
  return quote_in_slot(slot, text, {shell_escape_always_style});
}
