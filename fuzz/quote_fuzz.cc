// Random bytes through every quoting style and slot, in the POSIX and a UTF-8
// locale: nothing may crash, the length reported for a buffer must match what
// a large enough buffer receives, and a short buffer must hold a terminated
// prefix of the full form.
#include <locale.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "quote.h"

namespace {

void check_style(const char *text, quote_settings settings, int slot) {
  size_t length = quote_into_buffer(nullptr, 0, text, settings);
  std::string full(length + 1, 'X');
  if (quote_into_buffer(full.data(), full.size(), text, settings) != length ||
      full[length] != '\0' || strlen(full.c_str()) != length) {
    abort();
  }
  for (size_t size : {size_t{1}, size_t{2}, length / 2 + 1, length}) {
    std::string part(size + 1, 'X');
    if (quote_into_buffer(part.data(), size, text, settings) != length) {
      abort();
    }
    size_t kept = size - 1 < length ? size - 1 : length;
    if (part[kept] != '\0' || memcmp(part.data(), full.data(), kept) != 0 || part[size] != 'X') {
      abort();
    }
  }
  const char *in_slot = quote_in_slot(slot, text, settings);
  if (strcmp(in_slot, full.c_str()) != 0) {
    abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) {
    return 0;
  }
  // The first byte picks the locale and the slot; the rest is the text.
  const char *locale = (data[0] & 1) ? "C.UTF-8" : "C";
  int slot = (data[0] >> 1) & 7;
  if (setlocale(LC_ALL, locale) == nullptr) {
    abort();
  }
  std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
  check_style(text.c_str(), {locale_style}, slot);
  check_style(text.c_str(), {shell_escape_always_style}, slot);
  // The slot of the other value in a message must survive.
  const char *other = quote_file_n(slot + 1, text.c_str());
  std::string kept = other;
  quote_locale_n(slot, "x");
  if (kept != other) {
    abort();
  }
  return 0;
}
